// SPDX-License-Identifier: BSD-2-Clause
#include <algorithm>

#include "morlvane.h"

using std::string_view;
const size_t npos = string_view::npos;
const size_t freebsd_piece = 1023;

static string_view trim(string_view s)
{
	while (!s.empty() && is_space(s.front()))
		s.remove_prefix(1);
	while (!s.empty() && is_space(s.back()))
		s.remove_suffix(1);
	return s;
}

// The piece of line from p that the Linux readers read as a line, to a line
// feed, carriage return or zero byte (CR LF gives an empty one); moves p past.
static string_view piece(string_view s, size_t &p)
{
	// One pass: a search of the rest took 11.7 s on 1 MiB of zero bytes.
	auto end = [](char c) { return c == '\n' || c == '\r' || c == '\0'; };
	string_view t = s.substr(p);
	t = t.substr(0, std::find_if(t.begin(), t.end(), end) - t.begin());
	p += t.size() + 1;
	return t;
}

// Appends to out the variable that name stands for, in dot form: name split
// at "/" if one comes before any ".", else at "." (a "/" standing for a "."),
// empty and "." components dropped, ".." resolved. True if it appended any.
static bool components(string_view name, std::string &out)
{
	char sep = name.find('/') < name.find('.') ? '/' : '.';
	size_t start = out.size();
	for (size_t p = 0, q; p <= name.size(); p = q + 1) {
		q = std::min(name.find(sep, p), name.size());
		string_view c = name.substr(p, q - p);
		// Not "", "." or "..": c has no sep, so a "." or "/" is a dot.
		if (c.size() > 2 || c.find_first_not_of("./") != npos) {
			out.append(out.size() > start, '.').append(c);
			std::replace(out.end() - c.size(), out.end(), '.', '/');
		} else if (c.size() == 2) {
			size_t cut = out.rfind('.');
			out.resize(cut == npos || cut < start ? start : cut);
		}
	}
	return out.size() > start;
}

std::string variable_of(string_view name)
{
	std::string v;
	components(name.substr(!name.empty() && name[0] == '-'), v);
	return v;
}

static string_view unquote(string_view v)
{
	bool quoted = !v.empty() && (v[0] == '"' || v[0] == '\'');
	bool closed = quoted && v.size() > 1 && v.back() == v[0];
	return v.substr(quoted, v.size() - quoted - closed);
}

// FreeBSD's sysctl -f reads to a line feed or 1,023 bytes, cuts that at a zero
// byte and at the first "#" after a quote (then past its closing quote, a
// single quote winning) or no backslash, splits at "=" or ":", unquotes values.
settings freebsd_settings(string_view text)
{
	settings sets;
	for (size_t p = 0; p < text.size();) {
		string_view s = text.substr(p, freebsd_piece);
		p += std::min(s.find('\n'), s.size() - 1) + 1;
		s = s.substr(0, std::min(s.find('\n'), s.find('\0')));
		size_t sq = s.find('\''), dq = s.find('"'), h = s.find('#');
		while (h < std::min(sq, dq) && h > 0 && s[h - 1] == '\\')
			h = s.find('#', h + 1);
		size_t q = sq < h ? sq : dq;
		if (h != npos && q < h)
			h = std::min(s.find(s[q], q + 1), s.size() - 1) + 1;
		s = s.substr(0, h);
		size_t sep = s.find_first_of("=:");
		if (sep != npos)
			sets.emplace_back(trim(s.substr(0, sep)),
			    unquote(trim(s.substr(sep + 1))));
	}
	return sets;
}

// The Linux readers take the name to the first "=", after one "-" (a cancel).
void line_sets(string_view line, reader r, std::string &names)
{
	if (r == reader_freebsd)
		for (const auto &[name, value] : freebsd_settings(line))
			names.append(name).append(!name.empty(), '\n');
	for (size_t p = 0; r == reader_linux && p < line.size();) {
		string_view s = trim(piece(line, p));
		bool cancel = !s.empty() && s[0] == '-';
		size_t eq = s.find('=');
		string_view name = trim(s.substr(cancel, eq - cancel));
		if ((eq != npos || cancel) && s[0] != '#' && s[0] != ';' &&
		    name.find_first_of("*?[") == npos && components(name, names))
			names.push_back('\n');
	}
}

bool sets_beyond_first(string_view line, reader r)
{
	size_t p = trim(line).data() - line.data();
	if (r == reader_freebsd)
		p = (p / freebsd_piece + 1) * freebsd_piece;
	else
		piece(line, p);
	std::string names;
	line_sets(line.substr(std::min(p, line.size())), r, names);
	return !names.empty();
}

// systemd-sysctl stops reading a file at a line of 1 MiB.
bool too_long(string_view line, reader r)
{
	if (line.size() < (1 << 20) || r != reader_linux)
		return false;
	for (size_t p = 0; p < line.size();)
		if (piece(line, p).size() >= (1 << 20))
			return true;
	return false;
}

// A shorter variable means a component that the readers drop or resolve.
operand_fault check_operand(string_view name, string_view value, reader r)
{
	string_view var = name.substr(!name.empty() && name[0] == '-');
	if (name.find_first_of("\t\n\r ") != npos || trim(var) != var ||
	    name.find('.') == npos || name[0] == '#' || name[0] == ';' ||
	    variable_of(name).size() != var.size())
		return bad_name;
	if (value.find_first_of("\n\r") != npos)
		return bad_value;
	if (r == reader_linux)
		return operand_ok;
	auto sets = freebsd_settings(std::string(name) + "=" + std::string(value));
	if (sets.empty() || sets[0].first != name)
		return bad_name;
	bool one = sets.size() == 1 && sets[0].second == unquote(trim(value));
	return one ? operand_ok : bad_value;
}
