// SPDX-License-Identifier: BSD-2-Clause
#ifndef MORLVANE_H
#define MORLVANE_H

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One accepted name=value operand; written is set once it has replaced a line.
struct assignment {
	std::string name;
	std::string value;
	bool written;
};

void probe_name(const char *name);
void update_config(std::vector<assignment> &list);

// The programs that read the file at boot, whose reading of a line decides
// what the line sets: procps's sysctl and systemd-sysctl on Linux, sysctl -f
// on FreeBSD.
enum reader { reader_linux, reader_freebsd };
#ifdef __FreeBSD__
const reader native_reader = reader_freebsd;
#else
const reader native_reader = reader_linux;
#endif

void merge_config(FILE *in, FILE *out, std::vector<assignment> &list,
    reader r = native_reader);

// Whether the readers would take the line name=value for one setting of
// name to value, or which half of it they would read otherwise.
enum operand_fault { operand_ok, bad_name, bad_value };
operand_fault check_operand(std::string_view name, std::string_view value,
    reader r);

// Appends to names, each followed by a line feed, the variables that the
// readers set (or, on Linux, cancel with "-name") from line, its ending
// included or not: on Linux in the form variable_of gives, leaving out a name
// holding a pattern (no one variable); on FreeBSD as written.
void line_sets(std::string_view line, reader r, std::string &names);

// The settings, name and value, that FreeBSD's sysctl -f takes from text.
using settings = std::vector<std::pair<std::string, std::string>>;
settings freebsd_settings(std::string_view text);

// The variable that an operand's name stands for: one leading "-" dropped,
// in dot form.
std::string variable_of(std::string_view name);

// Whether line, which the merge replaces whole, also sets a variable past the
// piece that its first non-white byte begins.
bool sets_beyond_first(std::string_view line, reader r);

// Whether some piece of line is longer than the reader reads a file with.
bool too_long(std::string_view line, reader r);

// Whitespace as the POSIX locale classes it; bytes with the high bit set never are.
inline bool is_space(unsigned char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

#endif
