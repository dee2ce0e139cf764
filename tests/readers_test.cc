// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "morlvane.h"

namespace {

// The text of a row with its escapes (C's, and {c*N} for N copies of c) undone.
std::string unescape(const std::string &s)
{
	// Undoes a row's escapes: {c*N} gives N copies of c, and a backslash takes t, n, r, v, f, 0, a
	// backslash, or x with two hex digits; a{b*3}\x41 gives abbbA. The size test makes sure a byte
	// follows the star.
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] == '{' && s.size() > i + 3 && s[i + 2] == '*') {
			size_t close = s.find('}', i);
			out.append(std::stoul(s.substr(i + 3, close - i - 3)), s[i + 1]);
			i = close;
		} else if (s[i] == '\\' && i + 1 < s.size()) {
			char c = s[++i];
			const char *from = "tnrvf0\\", *to = "\t\n\r\v\f\0\\";
			if (c == 'x') {
				out.push_back(char(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
				i += 2;
			} else {
				out.push_back(to[strchr(from, c) - from]);
			}
		} else {
			out.push_back(s[i]);
		}
	}
	return out;
}

// Splits a row at each separator; a separator at the very end adds no empty field.
std::vector<std::string> fields(const std::string &line, char sep)
{
	std::vector<std::string> f;
	std::istringstream in(line);
	for (std::string s; std::getline(in, s, sep);)
		f.push_back(s);
	return f;
}

std::vector<reader> readers_of(const std::string &which)
{
	if (which == "both")
		return {reader_linux, reader_freebsd};
	return {which == "linux" ? reader_linux : reader_freebsd};
}

const char *const reader_name[] = {"linux", "freebsd"};

// Rows have four tab-separated fields: operand or line, the readers, the expected result and the
// escaped text. An operand row wants ok, name or value from check_operand; a line row wants the
// names line_sets reports, each ended by a line feed, listed in the row apart by spaces, or - for
// none.
TEST(Readers, OperandAndLineRows)
{
	std::ifstream rows(MORLVANE_TESTS "/reader_rows.txt");
	ASSERT_TRUE(rows.is_open());
	int checked = 0;
	for (std::string row; std::getline(rows, row);) {
		if (row.empty() || row[0] == '#')
			continue;
		std::vector<std::string> f = fields(row, '\t');
		ASSERT_EQ(f.size(), 4u) << row;
		std::string text = unescape(f[3]);
		for (reader r : readers_of(f[1])) {
			SCOPED_TRACE(std::string(reader_name[r]) + ": " + row);
			if (f[0] == "operand") {
				size_t eq = text.find('=');
				// The value starts after the first equals sign and any whitespace there: for a.b=
				// x it is x, and for a.b= it is empty.
				size_t v = text.find_first_not_of(" \t\n\v\f\r", eq + 1);
				std::string value = v == std::string::npos ? "" : text.substr(v);
				operand_fault got = check_operand(text.substr(0, eq), value, r);
				const char *verdict[] = {"ok", "name", "value"};
				EXPECT_EQ(verdict[got], f[2]);
			} else {
				std::string names;
				line_sets(text, r, names);
				std::string want = f[2] == "-" ? "" : f[2] + "\n";
				std::replace(want.begin(), want.end(), ' ', '\n');
				EXPECT_EQ(names, want);
			}
			checked++;
		}
	}
	EXPECT_GT(checked, 50);
}

// Every row of what FreeBSD's sysctl -f was seen to take from a file.
TEST(Readers, FreeBSDReaderRows)
{
	std::ifstream rows(MORLVANE_TESTS "/freebsd_reader_rows.txt");
	ASSERT_TRUE(rows.is_open());
	std::vector<std::pair<std::string, std::string>> files;
	for (std::string row; std::getline(rows, row);) {
		// A file: line starts a file with an empty expectation; each sets: line other than sets:
		// nothing adds name=value and a line feed to it, and freebsd_settings must yield exactly
		// those pairs in that order.
		if (row.rfind("file: ", 0) == 0) {
			files.emplace_back(unescape(row.substr(6)), "");
		} else if (row.rfind("sets: ", 0) == 0 && row != "sets: nothing") {
			size_t eq = row.find(" = ");
			files.back().second += unescape(row.substr(6, eq - 6)) + "=" +
			    unescape(row.substr(eq + 3)) + "\n";
		}
	}
	for (const auto &[file, want] : files) {
		std::string got;
		for (const auto &[name, value] : freebsd_settings(file))
			got += name + "=" + value + "\n";
		EXPECT_EQ(got, want) << file;
	}
	EXPECT_GT(files.size(), 30u);
}

} // namespace
