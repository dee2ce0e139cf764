#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause
"""Random operands on random files, checked with the real readers of the file.

Each case writes a random /etc/sysctl.conf, runs the tool with random
operands, then has procps's sysctl -p and systemd-sysctl read the file before
and after over a /proc/sys of the test's own. A run that exits 0 must leave
every operand's variable at the value that the readers take from the
operand's own line, and every other variable as the readers had it before;
a failed run must leave the file byte for byte. All of it in a private mount
namespace with tmpfs over /etc and /proc/sys: the machine's own are never
touched.

First each Linux "line" row of reader_rows.txt is read by each reader: what
it sets must be among what the row says the readers set. With --root DIR the
rows alone are read by the systemd-sysctl of the system in DIR (a chroot).

Usage: readers_property.py MORLVANE [SEED [CASES]]
       readers_property.py --root DIR
Exits 77 where it cannot run (not root, no systemd-sysctl).
"""
import os
import random
import re
import subprocess
import sys

SYSTEMD_SYSCTL = "/lib/systemd/systemd-sysctl"
READERS = {"procps": ["sysctl", "-q", "-p"], "systemd": [SYSTEMD_SYSCTL]}
ROWS = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                    "reader_rows.txt")
# The variables, as paths below /proc/sys; f.g is one component.
PATHS = [["pt", "a"], ["pt", "b"], ["pt", "sub", "e"], ["pt", "f.g"]]
VALUES = ["1", "two words", ' "q" ', "a#b", "x:y", "|/tmp/x %p", "A" * 1500,
          "'s'", "9 ", "v\rpt.b=9"]


def spellings(path, rng):
    """A spelling of the variable, as the readers would take it."""
    dot = ".".join(c.replace(".", "/") for c in path)
    slash = "/".join(path)
    return rng.choice([dot, dot, slash, dot.replace(".", "..", 1), "." + dot,
                       dot + ".", slash.replace("/", "/./", 1), "/" + slash,
                       "pt/../" + slash, "\v" + dot + "\v"])


def random_line(rng):
    name, value = spellings(rng.choice(PATHS), rng), rng.choice(VALUES[:-1])
    line = rng.choice(["%s=%s", "%s=%s", "%s=%s", " %s = %s", "-%s=%s", "-%s",
                       "# %s=%s",
                       "; %s=%s", "%s: %s", "junk"]).replace("%s", name, 1)
    return line.replace("%s", value, 1)


def random_file(rng):
    lines = []
    for _ in range(rng.randrange(9)):
        line = random_line(rng)
        if rng.random() < 0.15:
            line += rng.choice(["\r", "\0"]) + random_line(rng)
        lines.append(line + ("\r\n" if rng.random() < 0.1 else "\n"))
    if rng.random() < 0.03:
        lines.insert(rng.randrange(len(lines) + 1),
                     "pt.b=" + "x" * (1 << 20) + "\n")
    text = "".join(lines)
    if text and rng.random() < 0.2:
        text = text[:-1]
    return text.encode("latin-1")


def random_operands(rng):
    ops = []
    for path in rng.sample(PATHS, rng.randrange(1, 4)):
        dot = ".".join(c.replace(".", "/") for c in path)
        name = rng.choice([dot, dot, dot, "/".join(path), "-" + dot,
                           spellings(path, rng), "#" + dot])
        value = rng.choice(VALUES if rng.random() < 0.2 else VALUES[:3])
        ops.append((path, name + "=" + value))
    return ops


def read_with(reader, conf):
    """What the reader leaves in each variable, read from empty files."""
    for path in PATHS:
        with open("/proc/sys/" + "/".join(path), "w"):
            pass
    subprocess.run(READERS[reader] + [conf], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    got = {}
    for path in PATHS:
        with open("/proc/sys/" + "/".join(path), "rb") as f:
            got["/".join(path)] = f.read()
    return got


def unescape(text):
    """A row's text with its escapes, {c*N} included, undone."""
    text = re.sub(r"\{(.)\*(\d+)\}", lambda m: m.group(1) * int(m.group(2)),
                  text)
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1")


def check_rows(readers, root=""):
    """Each Linux line row read by each reader over a /proc/sys that holds
    every variable of every row: returns what a reader set beyond the row."""
    with open(ROWS, encoding="latin-1") as f:
        rows = [r.rstrip("\n").split("\t") for r in f
                if r.startswith("line\t")]
    # A pattern sets every variable it matches, but never over a line that
    # names the variable; the rows count it as setting nothing.
    rows = [r for r in rows
            if r[1] != "freebsd" and not re.search(r"[*?[]", r[3])]
    pool = {v for r in rows for v in r[2].split() if v != "-"}
    faults = []
    for _, _, sets, text in rows:
        write(root + "/etc/row.conf", unescape(text))
        for reader in readers:
            for v in pool:
                path = root + "/proc/sys/" + v.replace(".", "\0").replace(
                    "/", ".").replace("\0", "/")
                os.makedirs(os.path.dirname(path), exist_ok=True)
                write(path, b"")
            subprocess.run((["chroot", root] if root else []) +
                           READERS[reader] + ["/etc/row.conf"],
                           stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False)
            for v in pool:
                path = root + "/proc/sys/" + v.replace(".", "\0").replace(
                    "/", ".").replace("\0", "/")
                with open(path, "rb") as f:
                    if f.read() and v not in sets.split():
                        faults.append("%s sets %s from %s" % (reader, v, text))
    return faults


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def check(tool, rng):
    """One case; returns what went wrong, or None."""
    old, ops = random_file(rng), random_operands(rng)
    write("/etc/sysctl.conf", old)
    before = {r: read_with(r, "/etc/sysctl.conf") for r in READERS}
    run = subprocess.run([tool] + [op for _, op in ops], cwd="/",
                         capture_output=True, check=False)
    with open("/etc/sysctl.conf", "rb") as f:
        new = f.read()
    if run.returncode != 0:
        return None if new == old else "a failed run changed the file"
    check.changed += 1
    for reader in READERS:
        after = read_with(reader, "/etc/sysctl.conf")
        want = dict(before[reader])
        for path, op in ops:
            name, value = op.split("=", 1)
            write("/etc/one.conf", (name + "=" + value.lstrip(" \t\n\v\f\r") +
                                    "\n").encode("latin-1"))
            key = "/".join(path)
            want[key] = read_with(reader, "/etc/one.conf")[key]
        if after != want:
            return "%s reads %r, not %r" % (reader, after, want)
    return None


check.changed = 0


def main():
    root = os.path.abspath(sys.argv[2]) if sys.argv[1] == "--root" else ""
    if os.environ.get("MORLVANE_PROPERTY_INSIDE") != "1":
        if os.geteuid() != 0 or not os.path.exists(root + SYSTEMD_SYSCTL):
            print("needs root and systemd-sysctl; skipped")
            return 77
        env = dict(os.environ, MORLVANE_PROPERTY_INSIDE="1",
                   MORLVANE_PROPERTY_OUTSIDE=os.readlink("/proc/self/ns/mnt"))
        return subprocess.run(["unshare", "-m", "--propagation", "private",
                               sys.executable] + sys.argv, env=env,
                              check=False).returncode
    if os.readlink("/proc/self/ns/mnt") == os.environ.get(
            "MORLVANE_PROPERTY_OUTSIDE"):
        print("not in a mount namespace of its own")
        return 1
    if not root:
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/etc"], check=True)
    os.makedirs(root + "/proc/sys", exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", root + "/proc/sys"],
                   check=True)
    faults = check_rows(READERS, root)
    for fault in faults:
        print(fault)
    if root:
        os.remove(root + "/etc/row.conf")
        print("%d faults" % len(faults))
        return 1 if faults else 0
    tool = os.path.abspath(sys.argv[1])
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    cases = int(sys.argv[3]) if len(sys.argv) > 3 else 600
    for path in PATHS:
        os.makedirs("/proc/sys/" + "/".join(path[:-1]), exist_ok=True)
    rng = random.Random(seed)
    failed = 0
    for i in range(cases):
        state = rng.getstate()
        fault = check(tool, rng)
        if fault:
            failed += 1
            rng.setstate(state)
            text, ops = random_file(rng), random_operands(rng)
            print("case %d: %s\n  file of %d bytes %r\n  operands %r" % (
                i, fault[:2000], len(text), text[:2000], ops))
    print("%d runs changed the file" % check.changed)
    print("%d passed, %d failed" % (cases - failed, failed))
    return 1 if failed or faults else 0


if __name__ == "__main__":
    sys.exit(main())
