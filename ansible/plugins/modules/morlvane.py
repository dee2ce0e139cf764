# -*- coding: utf-8 -*-

# Copyright: (c) 2026, morlvane developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

from __future__ import absolute_import, division, print_function
__metaclass__ = type


DOCUMENTATION = r'''
---
module: morlvane
short_description: Record kernel variable settings in /etc/sysctl.conf with morlvane
description:
  - Records settings of kernel variables (sysctl variables) in C(/etc/sysctl.conf)
    through one run of the C(morlvane) tool, which must be installed on the host,
    and with I(apply) sets their running values too.
  - The task reports C(changed) exactly when a running value was set or the file's
    bytes, permission bits, owner, group or type (a symbolic link that became a
    regular file) differ from before.
options:
  settings:
    description:
      - Mapping of variable name to value, recorded in the order given.
      - Quote every value. YAML turns C(yes) into true, C(010) into 8 and C(1.50)
        into 1.5 before the module sees them. Booleans are stored as C(1) or C(0),
        integers as decimal text, strings as written; a float, a null, a list or a
        mapping fails the task.
      - The module refuses, before it runs anything or sets any running value,
        what the tool refuses; the message names the setting and the byte. A name
        must contain a C(.) and no tab, line feed, carriage return, blank or zero
        byte, must not begin with C(#) or C(;) (the line would be a comment), nor
        have an empty component (two separators in a row, or one at either end),
        a component that the readers open as C(.) or C(..), or a vertical tab or
        form feed at either end; a value must not be empty nor hold a line feed,
        carriage return or zero byte. On FreeBSD the line C(NAME=VALUE) must be
        read by C(sysctl -f) as exactly that one setting, which refuses a line
        over 1,023 bytes, a C(#) that it takes for a comment and a C(:) in the
        name.
      - A name that the running kernel does not have draws the tool's warning and
        is stored all the same.
      - An empty mapping does nothing and reports C(ok); a null (a group
        variable whose entries are all commented out) fails the task.
    type: dict
    required: true
  binary:
    description:
      - Absolute path of the C(morlvane) binary.
      - Without it, C(/usr/sbin/morlvane), else C(/usr/local/sbin/morlvane); the
        PATH is never searched, since under become it may hold directories that
        others can write.
      - The binary's real path (every symbolic link resolved) and every directory
        above it must be owned by root and writable by their owner alone, as sudo
        requires of its own files; the default paths are checked the same way.
        The module runs the tool by that real path, from C(/).
    type: path
  apply:
    description:
      - Also set the running value of each requested variable whose running
        value differs from the request, compared field by field as the kernel
        shows it, with C(sysctl -w NAME=VALUE) on Linux or C(sysctl NAME=VALUE) on
        FreeBSD, one name at a time, before the file is updated. A second run with
        nothing to do sets nothing.
      - If the kernel refuses a value, or a value set cannot be read back, the
        values set before it are put back and the task fails with
        C(changed=false), the file untouched (C(changed=true), with the values
        that could not be put back in I(applied), where one could not). If the file
        update fails after values were set, the task fails with C(changed=true)
        and lists them in I(applied). Any other message or non-zero status from
        C(sysctl) fails the task with that message.
      - Variables that the running kernel does not have are not set, with a
        warning; nor are write-only ones (C(vm.drop_caches), say), whose running
        value cannot be read and so cannot be found equal.
      - Give values as the kernel shows them (C(1) rather than C(01)); a value the
        kernel shows differently after setting it draws a warning, since every run
        would set it again.
      - In check mode nothing is set, and I(applied) lists what would be.
    type: bool
    default: false
extends_documentation_fragment:
  - action_common_attributes
attributes:
  check_mode:
    support: partial
    details: Predicted on Linux as root with overlay support, by the real tool run
      on a throwaway view of C(/etc). Skipped as not root, on FreeBSD, and where the
      real run could fail though the view succeeds (see the notes), except that a
      converged task is C(ok) where the view still shows the real file.
  diff_mode:
    support: full
  platform:
    platforms: [freebsd, linux]
notes:
  - The tool rewrites every line that sets a named variable, copies every other
    line byte for byte (comments, indentation, blank lines, lines it does not set,
    repeated lines) and appends the names that no line set. Where a later line
    sets the same variable in another spelling that the readers of the file take
    (a leading C(-), blanks, the slash form, empty, C(.) and C(..) components), the
    setting is appended once more after it, so that it has the last word. The
    tool fails, the file untouched, where a line it would replace sets a second
    variable (after a lone carriage return or a zero byte on Linux, past its first
    1,023 bytes on FreeBSD) and, on Linux, where a line is 1 MiB or longer;
    morlvane(8) gives the rules.
  - The module never writes the file itself; the tool replaces it through a
    synced temporary file and one rename while it holds the exclusive lock
    C(/etc/.sysctl.conf.lock), which it waits for without a time limit. Bound the
    task with the task keyword C(timeout) where another run may hold the lock
    long.
  - On Linux, as root, the module first runs the tool on a throwaway view of
    C(/etc) and leaves the real file alone when it would stay byte for byte the
    same, so an C(ok) task keeps its inode and modification time, and succeeds on
    a converged host even where C(/etc) is read-only, the file or C(/etc)
    immutable or append-only, or C(/etc) nearly full. Where the view cannot be
    made, the tool runs on the real file and the task reports C(ok) when nothing
    differs, but the file was still replaced (new inode and modification time).
  - The view is an overlay over C(/etc) whose upper layer is on a fresh tmpfs in
    a private mount namespace, gone when the run ends; the module checks that it
    is in place before it runs the tool. Check mode reports the tool's outcome
    there, C(changed), the diff and its warnings; a failure there fails the task
    with the tool's message, as the real run would fail.
  - Check mode needs Linux, root and overlay support, and the real system must let
    the real run succeed wherever the view does. C(/etc) must not be mounted
    read-only, nothing may be mounted over C(/etc/sysctl.conf) nor lie on the way
    to the file it names, neither the file nor C(/etc) may be immutable or
    append-only, and C(/etc) must have room for the new file. Otherwise the task is
    skipped with a message that check mode cannot predict it, unless the view
    still shows the real file (all but a mount) and nothing would change, or the
    tool fails in it (then the task fails, in check mode or not, before any
    running value is set); it is always skipped on FreeBSD.
  - After a successful run the task warns, naming the file, when a file read after
    C(/etc/sysctl.conf) at boot sets one of its variables again (its value wins at
    boot), and when C(/etc/sysctl.conf) is not read at boot at all. On Linux the
    order is systemd-sysctl's own (C(systemd-sysctl --cat-config)), on FreeBSD
    C(/etc/sysctl.conf.local) comes after it. Those files are read as the tool
    reads lines, as procps and systemd-sysctl read them on Linux and as
    C(sysctl -f) does on FreeBSD.
  - Removing a setting (C(state=absent)) is not supported.
  - The file must exist; the tool never creates it. Debian 13 ships no
    C(/etc/sysctl.conf) and nothing that reads it at boot; the failure says to
    install the morlvane package or follow the project's README.
  - The new file gets the owner and group (and on SELinux the label) of a file
    that root creates in C(/etc), and the old file's permission bits; run
    C(restorecon /etc/sysctl.conf) where the label matters.
requirements:
  - morlvane on the managed host
  - Linux mount namespaces and the overlay file system, for check mode and for
    leaving an unchanged file alone
author:
  - morlvane developers (!UNKNOWN)
'''

EXAMPLES = r'''
- name: Record kernel settings in /etc/sysctl.conf
  morlvane.sysctl.morlvane:
    settings:
      vm.swappiness: '10'
      net.ipv4.ip_forward: '1'

- name: Record and set them in the running kernel, with a tool in /opt
  morlvane.sysctl.morlvane:
    binary: /opt/morlvane/sbin/morlvane
    settings:
      net.ipv4.tcp_rmem: '4096 131072 6291456'
    apply: true
  timeout: 60
'''

RETURN = r'''
applied:
  description: The names whose running value was set (in check mode, would be
    set), in the order given; empty without I(apply). On a failed file update,
    those set before it; when a value the kernel refused was not all put back,
    those still set.
  returned: success, and on failure after a value was set
  type: list
  elements: str
  sample: [vm.swappiness]
replaced:
  description: Whether the tool replaced the real file. False when the
    throwaway view showed that nothing would differ, in check mode, and for an
    empty I(settings).
  returned: success
  type: bool
  sample: true
rc:
  description: The exit status of the tool or of C(sysctl) that failed.
  returned: failure
  type: int
  sample: 1
msg:
  description: On failure the message of the tool or of C(sysctl); when check
    mode is skipped, why it cannot predict the task.
  returned: failure, skipped
  type: str
  sample: "morlvane: Error: Invalid sysctl name"
'''

import os
import platform
import re
import stat

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.morlvane.sysctl.plugins.module_utils import readers
from ansible_collections.morlvane.sysctl.plugins.module_utils.view import (
    CONF, differs, predict, run_tool, same_file, snapshot)

BINARIES = ('/usr/sbin/morlvane', '/usr/local/sbin/morlvane')
SYSCTL_DIRS = ('/usr/sbin', '/sbin', '/usr/bin', '/bin')
SYSTEMD_SYSCTL = '/usr/lib/systemd/systemd-sysctl'
# Read after /etc/sysctl.conf at boot on FreeBSD.
LOCAL_CONF = '/etc/sysctl.conf.local'
READER = readers.FREEBSD if platform.system() == 'FreeBSD' else readers.LINUX
# How systemd-sysctl --cat-config heads each file it reads.
HEADER = re.compile(r'# (/\S*/sysctl\.d/[^/\s]+\.conf)$')
UNKNOWN = re.compile(r"Unknown sysctl name '(.*)'$")


def raw(text):
    return text.encode('utf-8', errors='surrogateescape')


def operands(module, settings):
    """Returns the tool's name=value operands for settings, in order; fails the
    task on settings that are no mapping, a value that has no exact text, or
    an operand that the tool would refuse."""
    if not isinstance(settings, dict):
        kind = 'null' if settings is None else type(settings).__name__
        module.fail_json(msg='settings must be a mapping of names to values, not %s; '
                             'give {} for none.' % kind)
    ops = []
    for name, value in settings.items():
        if '=' in name:
            module.fail_json(msg="The name %r holds '=', which the tool reads as "
                                 "the end of the name." % name)
        if isinstance(value, bool):
            value = '1' if value else '0'
        elif isinstance(value, int):
            value = str(value)
        elif not isinstance(value, str):
            kind = 'null' if value is None else type(value).__name__
            module.fail_json(msg="The value of %s is a %s (%r); quote it in the "
                                 "playbook, e.g. %s: '...', so that it is stored "
                                 "as written." % (name, kind, value, name))
        fault = readers.check_operand(raw(name), raw(value).lstrip(readers.WHITESPACE),
                                      READER)
        if fault:
            what = 'Invalid sysctl name %r' if fault[0] == 'name' else 'Invalid value for %r'
            module.fail_json(msg=(what + ': it %s. Nothing was run or set.') % (name, fault[1]))
        ops.append((name, value))
    return ops


def find_binary(module, path):
    """Returns the tool's real path, failing the task unless the path is
    absolute and the file and every directory above it are owned by root and
    writable by their owner alone (the checks sudo makes of its own files), so
    that no one else can swap it between the check and the run."""
    if path is None:
        path = next((p for p in BINARIES if os.path.exists(p)), None)
        if path is None:
            module.fail_json(msg='morlvane is not installed as %s; install it or '
                                 'give its path in binary.' % ' or '.join(BINARIES))
    if not os.path.isabs(path):
        module.fail_json(msg='binary must be an absolute path, not %s.' % path)
    real = os.path.realpath(path)
    shown = path if real == path else '%s (%s)' % (path, real)
    try:
        st = os.stat(real)
    except OSError as e:
        module.fail_json(msg='binary %s: %s' % (shown, e.strerror))
    if not stat.S_ISREG(st.st_mode) or not os.access(real, os.X_OK):
        module.fail_json(msg='binary %s is not an executable file.' % shown)
    here = real
    while True:
        what = 'it' if here == real else 'the directory %s' % here
        st = os.stat(here)
        writers = [who for who, bit in (('group', stat.S_IWGRP), ('others', stat.S_IWOTH))
                   if st.st_mode & bit]
        if st.st_uid != 0:
            module.fail_json(msg='Refusing %s: %s is not owned by root.' % (shown, what))
        if writers:
            module.fail_json(msg='Refusing %s: %s is writable by %s.'
                                 % (shown, what, ' and '.join(writers)))
        if here == '/':
            return real
        here = os.path.dirname(here)


def text(snap):
    if snap is None or snap['content'] is None:
        return ''
    return snap['content'].decode('utf-8', errors='backslashreplace')


def report_warnings(module, err):
    """Turns the tool's warnings into the task's."""
    for line in err.splitlines():
        warning = line.partition('Warning: ')[2]
        if warning:
            module.warn(warning)


def unknown_names(err):
    """Returns the names that the tool warned the kernel does not have."""
    return set(m.group(1) for m in (UNKNOWN.match(line.partition('Warning: ')[2])
                                    for line in err.splitlines()) if m)


def fail_tool(module, rc, out, err, applied=()):
    lines = [l for l in err.splitlines() if 'Warning: ' not in l] or out.splitlines()
    msg = '\n'.join(lines) or 'morlvane exited with status %d' % rc
    if applied:
        msg += ('\nThe running values of %s were set already, but the file update '
                'failed.' % ', '.join(applied))
    if not os.path.lexists(CONF):
        msg += ('\n%s does not exist, and morlvane never creates it. Debian 13 ships '
                'none: install the morlvane package, which has the file read at boot, '
                'or make the file and the link that systemd-sysctl reads it through as '
                "the project's README says." % CONF)
    module.fail_json(msg=msg, rc=rc, stdout=out, stderr=err, changed=bool(applied),
                     applied=list(applied))


def missing(name, err):
    """Whether the running kernel lacks the variable that sysctl failed to read."""
    if platform.system() == 'Linux':
        path = readers.slash_form(raw(name))
        return not os.path.lexists(os.path.join(b'/proc/sys', path.lstrip(b'/')))
    return 'unknown oid' in err


def apply_settings(module, ops, unknown):
    """Sets each running value that differs from its setting, unless in check
    mode; returns the names set (or that would be). If the kernel refuses one,
    puts back those already set and fails the task, unchanged."""
    path = next((p for p in (os.path.join(d, 'sysctl') for d in SYSCTL_DIRS)
                 if os.access(p, os.X_OK)), None)
    if path is None:
        module.fail_json(msg='No sysctl in %s.' % ', '.join(SYSCTL_DIRS))
    write = ['-w'] if platform.system() == 'Linux' else []
    applied, old = [], []
    for name, value in ops:
        # "--", so that no name is taken for an option of sysctl's.
        rc, shown, err = module.run_command([path, '-n', '--', name],
                                            expand_user_and_vars=False)
        if name in unknown or (rc != 0 and missing(name, err)):
            module.warn("%s is not applied: the running kernel has no such variable."
                        % name)
            continue
        if rc != 0 or err.strip():
            undo(module, path, write, old, err.strip() or '%s exited with status %d'
                 % (path, rc), rc, shown, err)
        if not shown.strip():
            module.warn('%s is not applied: its running value cannot be read (a '
                        'write-only variable), so no run could tell that it is set.'
                        % name)
            continue
        if shown.split() == value.split():
            continue
        applied.append(name)
        if module.check_mode:
            continue
        rc, out, err = module.run_command(
            [path] + write + ['--', '%s=%s' % (name, value)], expand_user_and_vars=False)
        if rc != 0 or err.strip():
            undo(module, path, write, old, 'The kernel refused %s=%s (%s)'
                 % (name, value, err.strip() or 'status %d' % rc), rc, out, err)
        old.append((name, ' '.join(shown.split())))
        rc, shown, err = module.run_command([path, '-n', '--', name],
                                            expand_user_and_vars=False)
        if rc != 0 or err.strip():
            undo(module, path, write, old, '%s was set, but reading it back failed (%s)'
                 % (name, err.strip() or 'status %d' % rc), rc, shown, err)
        if shown.split() != value.split():
            module.warn('The kernel shows %s as %r after it was set to %r; give the '
                        'value as the kernel shows it, or every run sets it again.'
                        % (name, shown.strip(), value))
    return applied


def undo(module, path, write, old, msg, rc, out, err):
    """Puts back the running values in old, last set first, and fails the task
    with msg, the file untouched; changed where a value could not be put back."""
    failed = [name for name, value in reversed(old)
              if module.run_command([path] + write + ['--', '%s=%s' % (name, value)],
                                    expand_user_and_vars=False)[0] != 0]
    done = [name for name, value in old if name not in failed]
    if done:
        msg += '; the running values of %s were put back' % ', '.join(done)
    if failed:
        msg += '; those of %s could NOT be put back' % ', '.join(failed)
    module.fail_json(msg='%s; %s was left untouched.' % (msg, CONF), rc=rc, stdout=out,
                     stderr=err, changed=bool(failed),
                     applied=[name for name, value in old if name in failed])


def read_file(path):
    """Returns the bytes of the regular file that path names, else none."""
    try:
        # Non-blocking, so that a FIFO cannot hang the read.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError:
        return b''
    with os.fdopen(fd, 'rb') as f:
        return f.read() if stat.S_ISREG(os.fstat(fd).st_mode) else b''


def later_files(module):
    """Returns the files read after /etc/sysctl.conf at boot, in the order they
    are read; None when the file is not read at boot."""
    if platform.system() == 'FreeBSD':
        return [LOCAL_CONF] if os.path.exists(LOCAL_CONF) else []
    if not os.path.exists(SYSTEMD_SYSCTL):
        return []
    # systemd-sysctl's own order; it shows the file under the name of the link
    # that it reads it through.
    rc, out, err = module.run_command([SYSTEMD_SYSCTL, '--cat-config', '--no-pager'],
                                      errors='replace')
    if rc != 0:
        module.warn('Whether a file read at boot after %s sets these variables again '
                    'is not known: %s --cat-config failed (%s).'
                    % (CONF, SYSTEMD_SYSCTL, err.strip() or 'status %d' % rc))
        return []
    files, blank = [], True
    for line in out.split('\n'):
        # A file's header follows a blank line; a comment in a file could look
        # alike, but seldom names a sysctl.d file that exists.
        header = HEADER.match(line) if blank else None
        if header and os.path.lexists(header.group(1)):
            files.append(header.group(1))
        blank = not line
    real = os.path.realpath(CONF)
    last = [i for i, path in enumerate(files) if os.path.realpath(path) == real]
    if not last:
        return None
    return files[last[-1] + 1:]


def warn_boot(module, ops):
    """Warns when the file is not read at boot, or a file read after it sets one
    of the task's variables again and so has the last word."""
    later = later_files(module)
    if later is None:
        module.warn('%s is not read at boot: %s --cat-config does not list it. On '
                    'Debian 13 install the morlvane package, or make the link that '
                    "systemd-sysctl reads it through as the project's README says."
                    % (CONF, SYSTEMD_SYSCTL))
        return
    names = set(readers.variable(raw(name)) for name, value in ops)
    for path in later:
        again = []
        for name in readers.sets(read_file(path), READER):
            if name in names and name not in again:
                again.append(name)
        if again:
            module.warn('%s, read after %s at boot, sets %s again: its value wins at '
                        'boot.' % (path, CONF, ', '.join(
                            n.decode('utf-8', errors='backslashreplace') for n in again)))


def main():
    module = AnsibleModule(
        argument_spec=dict(
            settings=dict(type='dict', required=True),
            binary=dict(type='path'),
            apply=dict(type='bool', default=False),
        ),
        supports_check_mode=True,
    )
    ops = operands(module, module.params['settings'])
    if not ops:
        module.exit_json(changed=False, replaced=False, applied=[])
    binary = find_binary(module, module.params['binary'])
    argv = [binary, '--'] + ['%s=%s' % op for op in ops]

    before = snapshot()
    guess = predict(module, argv, before)
    trusted, shown = not guess['reason'], 'rc' in guess
    # Where the view shows the real file and nothing would change, the tool
    # does not run: the task is ok even where the real run could not write.
    unchanged = shown and guess['rc'] == 0 and not differs(before, guess['after']) \
        and same_file(before)
    if module.check_mode and not trusted and not unchanged:
        module.exit_json(skipped=True, msg='Check mode cannot predict this task: %s.'
                         % guess['reason'])
    # A view that shows the real file fails where the real run would: before
    # any running value is set.
    if shown and guess['rc'] != 0:
        report_warnings(module, guess['err'])
        fail_tool(module, guess['rc'], guess['out'], guess['err'])
    write = not (unchanged or module.check_mode)
    if not write:
        report_warnings(module, guess['err'])

    applied = []
    if module.params['apply']:
        applied = apply_settings(module, ops, unknown_names(guess.get('err', '')))
    if write:
        before = snapshot()
        rc, out, err = run_tool(module, argv)
        report_warnings(module, err)
        if rc != 0:
            fail_tool(module, rc, out, err, applied)
        after = snapshot()
    else:
        after = guess['after']
    warn_boot(module, ops)

    result = dict(changed=differs(before, after) or bool(applied),
                  replaced=write, applied=applied)
    if module._diff:
        result['diff'] = dict(before=text(before), after=text(after),
                              before_header=CONF, after_header=CONF)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
