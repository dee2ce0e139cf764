# -*- coding: utf-8 -*-

# Copyright: (c) 2026, morlvane developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

"""What the programs that read /etc/sysctl.conf at boot take from its bytes:
procps's sysctl and systemd-sysctl on Linux (where they differ, a line sets
whatever either would set), sysctl -f on FreeBSD. The morlvane tool reads its
operands and the file by the same rule; tests/reader_rows.txt holds the rows
that both are tested on."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import re

LINUX, FREEBSD = 'linux', 'freebsd'
WHITESPACE = b' \t\n\v\f\r'
PATTERN = b'*?['
SWAP = bytes.maketrans(b'./', b'/.')
# FreeBSD's sysctl reads the file with fgets into a buffer of 1,024 bytes.
FREEBSD_PIECE = 1023
# The Linux readers end a line at a line feed, at a carriage return not
# followed by one, and at a zero byte.
LINUX_END = re.compile(b'\n|\r(?!\n)|\0')
BYTES = ((b'\r', 'a carriage return'), (b'\n', 'a line feed'), (b'\0', 'a zero byte'),
         (b'\t', 'a tab'), (b' ', 'a blank'))


def slash_form(name):
    """Returns the path below /proc/sys that the Linux readers open for name:
    "." and "/" swapped, unless its first separator is a "/"."""
    seps = [i for i in (name.find(b'.'), name.find(b'/')) if i >= 0]
    if seps and name[min(seps):min(seps) + 1] == b'/':
        return name
    return name.translate(SWAP)


def clean(name):
    """Returns the variable, in dot form, that the Linux readers set for a
    name: trimmed, "." and "/" swapped for a name in dot form, empty and "."
    components dropped, ".." resolved without leaving the top."""
    parts = []
    for part in slash_form(name.strip(WHITESPACE)).split(b'/'):
        if part == b'..':
            parts = parts[:-1]
        elif part not in (b'', b'.'):
            parts.append(part)
    return b'/'.join(parts).translate(SWAP)


def linux_sets(piece):
    """Returns the variable that a piece of a line sets (or, as "-name",
    cancels) for the Linux readers, or None; none for a name holding a
    pattern, which an explicit line beats in both readers."""
    piece = piece.lstrip(WHITESPACE)
    if piece[:1] in (b'#', b';'):
        return None
    dash = piece[:1] == b'-'
    if dash:
        piece = piece[1:].lstrip(WHITESPACE)
    name, eq = piece.partition(b'=')[:2]
    if not eq and not dash or any(c in name for c in PATTERN):
        return None
    return clean(name) or None


def freebsd_pieces(data):
    """Splits data as FreeBSD's sysctl reads it with fgets: through each line
    feed, and at most 1,023 bytes at a time."""
    pieces, start = [], 0
    while start < len(data):
        end = data.find(b'\n', start, start + FREEBSD_PIECE)
        end = end + 1 if end >= 0 else min(len(data), start + FREEBSD_PIECE)
        pieces.append(data[start:end])
        start = end
    return pieces


def freebsd_setting(piece):
    """Returns what FreeBSD's sysctl -f sets from one piece, as (name, value),
    or None: the piece is cut at its first "#" unless a backslash precedes it
    or a quote comes before it (then after the closing quote), trimmed, split
    at the first "=" or ":", the name trimmed at its end, the value at its
    start and one pair of quotes taken off it."""
    line = piece.split(b'\0', 1)[0]
    single, double = line.find(b"'"), line.find(b'"')
    cut = line.find(b'#')
    while cut >= 0:
        quote = next(((q, c) for q, c in ((single, b"'"), (double, b'"')) if 0 <= q < cut), None)
        if quote:
            close = line.find(quote[1], quote[0] + 1)
            if close >= 0:
                line = line[:close + 1]
            break
        if line[cut - 1:cut] != b'\\':
            line = line[:cut]
            break
        cut = line.find(b'#', cut + 1)
    line = line.strip(WHITESPACE)
    seps = [i for i in (line.find(b'='), line.find(b':')) if i >= 0]
    if not line or not seps:
        return None
    name, value = line[:min(seps)].rstrip(WHITESPACE), line[min(seps) + 1:]
    return name, unquote(value.lstrip(WHITESPACE))


def unquote(value):
    if value[:1] in (b'"', b"'"):
        if value[-1:] == value[:1]:
            value = value[:-1]
        value = value[1:]
    return value


def sets(data, reader):
    """Returns the variables that the readers set (or cancel) from data, one
    line or many, in order, in dot form; on Linux a name holding a pattern is
    none."""
    if reader == FREEBSD:
        return [s[0] for s in map(freebsd_setting, freebsd_pieces(data)) if s and s[0]]
    return [n for n in map(linux_sets, LINUX_END.split(data)) if n]


def variable(name):
    """Returns the variable that an operand's name stands for: one leading
    "-" dropped, in dot form."""
    if name[:1] == b'-':
        name = name[1:]
    return slash_form(name).translate(SWAP)


def check_name(name):
    """Returns why the tool refuses an operand's name, or None."""
    for byte, what in BYTES:
        if byte in name:
            return 'holds %s' % what
    if b'.' not in name:
        return 'has no "."'
    if name[:1] in (b'#', b';'):
        return 'begins with "%s", which makes the line a comment' % name[:1].decode()
    if name[:1] == b'-':
        name = name[1:]
    if name[:1] in (b'\v', b'\f') or name[-1:] in (b'\v', b'\f'):
        return 'begins or ends with a vertical tab or a form feed, which the readers trim'
    parts = slash_form(name).split(b'/')
    if b'' in parts:
        return 'has an empty component'
    if b'.' in parts or b'..' in parts:
        return 'has a component that the readers open as "." or ".."'
    return None


def check_freebsd(name, value):
    """Returns which half of an operand FreeBSD's sysctl -f would read other
    than as one setting of name to value (as it trims and unquotes values),
    and why; None where it reads it so."""
    line = name + b'=' + value + b'\n'
    got = [s for s in map(freebsd_setting, freebsd_pieces(line)) if s]
    if got == [(name, unquote(value.rstrip(WHITESPACE)))]:
        return None
    half = 'value' if got and got[0][0] == name else 'name'
    if len(line) > FREEBSD_PIECE:
        why = ('makes the line %d bytes long; FreeBSD\'s sysctl -f reads at most %d at once'
               % (len(line), FREEBSD_PIECE))
    elif half == 'name' and b':' in name:
        why = 'holds ":", which ends the name for FreeBSD\'s sysctl -f'
    elif b'#' in line:
        why = 'holds "#", where FreeBSD\'s sysctl -f takes the rest for a comment'
    else:
        why = 'is not read as written by FreeBSD\'s sysctl -f'
    return half, why


def check_operand(name, value, reader):
    """Returns None where the tool takes the operand name=value (value with
    its leading whitespace skipped), else ('name' or 'value', why it is
    refused): the readers would take the line for another setting."""
    why = check_name(name)
    if why:
        return 'name', why
    if not value:
        return 'value', 'is empty'
    for byte, what in BYTES[:3]:
        if byte in value:
            return 'value', 'holds %s' % what
    if reader == FREEBSD:
        return check_freebsd(name, value)
    return None
