// SPDX-License-Identifier: BSD-2-Clause
#include <algorithm>

#include "morlvane.h"

using std::string_view;
const size_t npos = string_view::npos;

// FreeBSD's sysctl -f reads with fgets into 1,024 bytes: a longer line comes
// in pieces, each read as a line of its own.
const size_t freebsd_piece = 1023;
// systemd-sysctl stops reading a file at a line this long.
const size_t linux_longest = 1 << 20;

static string_view trim(string_view s)
{
	while (!s.empty() && is_space(s.front()))
		s.remove_prefix(1);
	while (!s.empty() && is_space(s.back()))
		s.remove_suffix(1);
	return s;
}

// Where the piece of line that starts at p ends. The Linux readers end one
// at a line feed, a zero byte, or a carriage return not followed by a line
// feed; FreeBSD's after a line feed or 1,023 bytes.
static size_t piece_end(string_view s, size_t p, reader r)
{
	size_t nl = std::min(s.find('\n', p), s.size());
	if (r == reader_freebsd)
		return std::min(nl + 1, std::min(p + freebsd_piece, s.size()));
	string_view t = s.substr(0, std::min(s.substr(0, nl).find('\0', p), nl));
	for (size_t cr = t.find('\r', p); cr != npos; cr = t.find('\r', cr + 1))
		if (cr + 1 == s.size() || s[cr + 1] != '\n')
			return cr;
	return t.size();
}

// Walks the components of name as its path below /proc/sys has them:
// separated by "/" where the first separator is a "/", else by "." (a "/"
// in a component then stands for a "."). Appends the variable to out in dot
// form, empty and "." components dropped and ".." resolved without leaving
// the top; returns whether every component was a plain one.
static bool components(string_view name, std::string *out)
{
	size_t first = name.find_first_of("./");
	char sep = first != npos && name[first] == '/' ? '/' : '.';
	char dot = sep == '/' ? '.' : '/';
	size_t start = out != nullptr ? out->size() : 0;
	bool plain = true;
	for (size_t p = 0, q; p <= name.size(); p = q + 1) {
		q = std::min(name.find(sep, p), name.size());
		string_view c = name.substr(p, q - p);
		bool self = c.empty() || (c.size() == 1 && c[0] == dot);
		bool parent = c.size() == 2 && c[0] == dot && c[1] == dot;
		plain &= !self && !parent;
		if (out == nullptr || self)
			continue;
		if (parent) {
			size_t cut = out->rfind('.');
			out->resize(cut == npos || cut < start ? start : cut);
			continue;
		}
		if (out->size() > start)
			out->push_back('.');
		for (char ch : c)
			out->push_back(ch == dot ? '/' : ch);
	}
	return plain;
}

std::string variable_of(string_view name)
{
	std::string v;
	components(name.substr(!name.empty() && name[0] == '-'), &v);
	return v;
}

// What the Linux readers set from one piece: after one "-", the name up to
// the first "=", trimmed; nothing for a comment, a piece without "=" (but
// "-name", which cancels name) or a name holding a pattern.
static void linux_sets(string_view piece, std::string &names)
{
	piece = trim(piece);
	if (piece.empty() || piece[0] == '#' || piece[0] == ';')
		return;
	bool cancel = piece[0] == '-';
	piece = trim(piece.substr(cancel));
	size_t eq = piece.find('=');
	string_view name = trim(piece.substr(0, eq));
	if ((eq == npos && !cancel) || name.find_first_of("*?[") != npos)
		return;
	size_t size = names.size();
	components(name, &names);
	if (names.size() > size)
		names.push_back('\n');
}

// A value as FreeBSD's reader keeps it: trimmed, one pair of quotes off.
static string_view unquote(string_view v)
{
	v = trim(v);
	if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
		if (v.size() > 1 && v.back() == v[0])
			v.remove_suffix(1);
		v.remove_prefix(1);
	}
	return v;
}

// What FreeBSD's reader takes from one piece: the text to its first zero
// byte, cut at the first "#" that no backslash precedes (after the closing
// quote where a quote comes first), trimmed, split at the first "=" or ":",
// the name trimmed and the value unquoted. False where it sets nothing.
static bool freebsd_sets(string_view s, string_view &name, string_view &value)
{
	s = s.substr(0, s.find('\0'));
	size_t sq = s.find('\''), dq = s.find('"');
	for (size_t h = s.find('#'); h != npos; h = s.find('#', h + 1)) {
		size_t q = sq < h ? sq : dq < h ? dq : npos;
		if (q != npos) {
			s = s.substr(0, std::min(s.find(s[q], q + 1), s.size() - 1) + 1);
			break;
		}
		if (h == 0 || s[h - 1] != '\\') {
			s = s.substr(0, h);
			break;
		}
	}
	s = trim(s);
	size_t sep = s.find_first_of("=:");
	if (sep == npos)
		return false;
	name = trim(s.substr(0, sep));
	value = unquote(s.substr(sep + 1));
	return true;
}

std::vector<std::pair<std::string, std::string>> freebsd_settings(
    string_view text)
{
	std::vector<std::pair<std::string, std::string>> sets;
	string_view name, value;
	for (size_t p = 0, q; p < text.size(); p = q) {
		q = piece_end(text, p, reader_freebsd);
		if (freebsd_sets(text.substr(p, q - p), name, value))
			sets.emplace_back(name, value);
	}
	return sets;
}

void line_sets(string_view line, reader r, std::string &names)
{
	if (r == reader_freebsd) {
		for (const auto &set : freebsd_settings(line))
			if (!set.first.empty())
				names.append(set.first).push_back('\n');
		return;
	}
	for (size_t p = 0, q; p < line.size(); p = q + 1) {
		q = piece_end(line, p, r);
		linux_sets(line.substr(p, q - p), names);
	}
}

bool sets_beyond_first(string_view line, reader r)
{
	size_t first = 0;
	while (first < line.size() && is_space(line[first]))
		first++;
	size_t end = r == reader_linux ? piece_end(line, first, r) + 1 :
	    (first / freebsd_piece + 1) * freebsd_piece;
	std::string names;
	line_sets(line.substr(std::min(end, line.size())), r, names);
	return !names.empty();
}

bool too_long(string_view line, reader r)
{
	if (r != reader_linux || line.size() < linux_longest)
		return false;
	for (size_t p = 0, q; p < line.size(); p = q + 1) {
		q = piece_end(line, p, r);
		// A carriage return before the line feed belongs to the line's end.
		bool cr = q < line.size() && q > p && line[q - 1] == '\r';
		if (q - p - cr >= linux_longest)
			return true;
	}
	return false;
}

operand_fault check_operand(string_view name, string_view value, reader r)
{
	string_view var = name.substr(!name.empty() && name[0] == '-');
	auto edge = [](char c) { return c == '\v' || c == '\f'; };
	if (name.find_first_of("\t\n\r ") != npos || name.find('.') == npos ||
	    var.empty() || name[0] == '#' || name[0] == ';' || edge(name[0]) ||
	    edge(var[0]) || edge(name.back()) || !components(var, nullptr))
		return bad_name;
	if (value.find_first_of("\n\r") != npos)
		return bad_value;
	if (r == reader_freebsd) {
		std::string line(name);
		auto sets = freebsd_settings(line.append("=").append(value) + "\n");
		if (sets.empty() || sets[0].first != name)
			return bad_name;
		if (sets.size() != 1 || sets[0].second != unquote(value))
			return bad_value;
	}
	return operand_ok;
}
