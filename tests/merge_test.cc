// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <cstdio>

#include "morlvane.h"

namespace {

// Hands merge_config a stream holding exactly the given bytes. fwrite goes by the string's size,
// so zero bytes inside the text are kept, and the rewind puts the position back at the start for
// the first read.
FILE *stream_of(const std::string &text)
{
	FILE *f = tmpfile();
	fwrite(text.data(), 1, text.size(), f);
	rewind(f);
	return f;
}

// Reads a stream back from its start in pieces of up to 4,096 bytes until fread returns zero;
// append takes each piece by its count, so zero bytes and lines of a megabyte come back whole.
std::string text_of(FILE *f)
{
	std::string s;
	rewind(f);
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		s.append(buf, n);
	return s;
}

// Turns name and value pairs into assignments in the same order, each with its written flag false,
// so the flags read after a merge show only what merge_config set.
std::vector<assignment> list_of(
    const std::vector<std::pair<std::string, std::string>> &pairs)
{
	std::vector<assignment> list;
	for (const auto &[name, value] : pairs)
		list.push_back({name, value, false});
	return list;
}

// Runs merge_config from one temporary stream into another and returns the output text. The reader
// defaults to native_reader for the tests that give none; the cases table always passes one,
// reader_linux unless a row names reader_freebsd.
std::string merge(const std::string &input, std::vector<assignment> &list,
    reader r = native_reader)
{
	FILE *in = stream_of(input);
	FILE *out = tmpfile();
	merge_config(in, out, list, r);
	std::string s = text_of(out);
	fclose(in);
	fclose(out);
	return s;
}

// One row of the table: the operands are the pairs in list, and either want and written describe a
// merge that finishes, or error holds the text that the refused run must print as it exits with
// status 1.
struct merge_case {
	const char *what;
	std::string input;
	std::vector<std::pair<std::string, std::string>> list;
	std::string want;
	// The flag each assignment should carry afterwards, in list order: true where its value
	// replaced at least one line of the input, false where it was only appended.
	std::vector<bool> written;
	reader r = reader_linux;
	const char *error = nullptr;  // the message of a refused text
};

// 1,048,576 bytes with no line feed. As a line of its own, with or without its line feed,
// reader_linux refuses it as too long, while mib.substr(1) and a line feed, the same 1,048,576
// bytes, are accepted.
const std::string mib(1 << 20, 'x');

using namespace std::string_literals;

// A line matches when, after leading whitespace, its text up to the first equals sign is exactly
// the name; the whole line, trailing text included, then becomes name=value, with a line feed
// unless it was an unterminated last line. Names that matched nothing are appended in operand
// order. A name is appended again when a reader takes a line after its last replaced line as
// setting it: with kernel.ostype=1 then kernel.ostype = 2, the second line is copied and
// kernel.ostype=X follows it.
const merge_case merge_cases[] = {
	{"a matching line is replaced, others copied",
	    "a.b=1\nc.d=2\n", {{"a.b", "9"}}, "a.b=9\nc.d=2\n", {true}},
	{"leading blanks and tabs before the key are dropped",
	    " \ta.b=1\n", {{"a.b", "9"}}, "a.b=9\n", {true}},
	{"vertical tab and form feed are leading whitespace too",
	    "\v\fa.b=1\n", {{"a.b", "9"}}, "a.b=9\n", {true}},
	{"a high-bit byte is not whitespace",
	    "\xa0" "a.b=1\n", {{"a.b", "9"}}, "\xa0" "a.b=1\na.b=9\n", {false}},
	{"a blank before the equals sign prevents the match",
	    "a.b =1\n", {{"a.b", "9"}}, "a.b =1\na.b=9\n", {false}},
	{"text after the value goes with the replaced line",
	    "a.b=1 # old\n", {{"a.b", "9"}}, "a.b=9\n", {true}},
	{"a comment line is copied", "#a.b=1\n", {{"a.b", "9"}},
	    "#a.b=1\na.b=9\n", {false}},
	{"a replaced line ends in a line feed alone, copied lines keep CR",
	    "a.b=1\r\nc.d=2\r\n", {{"a.b", "9"}}, "a.b=9\nc.d=2\r\n", {true}},
	{"a matching last line without a line feed stays without",
	    "x.y=0\na.b=1", {{"a.b", "9"}}, "x.y=0\na.b=9", {true}},
	{"a line without equals and with a line feed never matches",
	    "a.b\n", {{"a.b", "9"}}, "a.b\na.b=9\n", {false}},
	{"an unterminated last line that is exactly the name matches",
	    "  a.b", {{"a.b", "9"}}, "a.b=9", {true}},
	{"a replaced unterminated last line is held apart from an append",
	    "x.y=0\na.b=1", {{"a.b", "9"}, {"c.d", "2"}},
	    "x.y=0\na.b=9\nc.d=2\n", {true, false}},
	{"an empty input yields the appended lines in order",
	    "", {{"a.b", "1"}, {"c.d", "2"}}, "a.b=1\nc.d=2\n", {false, false}},
	{"every line with the key is replaced",
	    "a.b=1\nx.y=2\na.b=3\n", {{"a.b", "9"}}, "a.b=9\nx.y=2\na.b=9\n",
	    {true}},
	{"the first of a duplicated name replaces, the second is appended",
	    "a.b=1\n", {{"a.b", "2"}, {"a.b", "3"}}, "a.b=2\na.b=3\n",
	    {true, false}},
	{"a duplicated name absent from the file is appended twice",
	    "", {{"a.b", "2"}, {"a.b", "3"}}, "a.b=2\na.b=3\n", {false, false}},
	{"an unchanged value is written again", "a.b=1\n", {{"a.b", "1"}},
	    "a.b=1\n", {true}},
	{"a line feed keeps an unterminated last line from the appended one",
	    "x.y=0", {{"a.b", "1"}}, "x.y=0\na.b=1\n", {false}},
	{"without appends an unterminated last line stays so",
	    "x.y=0", {}, "x.y=0", {}},
	{"case counts", "A.B=1\n", {{"a.b", "9"}}, "A.B=1\na.b=9\n", {false}},
	{"a longer key sharing the name as prefix does not match",
	    "a.bc=1\na.b=2\n", {{"a.b", "9"}}, "a.bc=1\na.b=9\n", {true}},
	{"a key that is a prefix of the name does not match",
	    "a.=1\n", {{"a.b", "9"}}, "a.=1\na.b=9\n", {false}},
	{"zero bytes are copied whole", "a\0b=1\nc.d=\0\n"s, {{"x.y", "1"}},
	    "a\0b=1\nc.d=\0\nx.y=1\n"s, {false}},
	{"a zero byte in a key is a byte like any other", "a.b\0=1\n"s,
	    {{"a.b", "9"}}, "a.b\0=1\na.b=9\n"s, {false}},
	{"copied lines are never formats", "%s%n%d\n", {{"a.b", "%n"}},
	    "%s%n%d\na.b=%n\n", {false}},
	{"blank and empty lines are copied", "\n   \n\t\n", {{"a.b", "1"}},
	    "\n   \n\t\na.b=1\n", {false}},
	{"a value with equals signs is written as given", "a.b=1\n",
	    {{"a.b", "x=y"}}, "a.b=x=y\n", {true}},
	{"a key after whitespace-only text and equals is empty", " =1\n",
	    {{"a.b", "9"}}, " =1\na.b=9\n", {false}},
	{"a later line in another spelling gets the operand appended again",
	    "kernel.ostype=1\nkernel.ostype = 2\n", {{"kernel.ostype", "X"}},
	    "kernel.ostype=X\nkernel.ostype = 2\nkernel.ostype=X\n", {true}},
	{"a spelling before the last replaced line changes nothing",
	    "kernel.ostype = 2\nkernel.ostype=1\n", {{"kernel.ostype", "X"}},
	    "kernel.ostype = 2\nkernel.ostype=X\n", {true}},
	{"a spelling between replaced lines is outvoted by the last of them",
	    "kernel.ostype=1\nkernel.ostype = 2\nkernel.ostype=3\n",
	    {{"kernel.ostype", "X"}},
	    "kernel.ostype=X\nkernel.ostype = 2\nkernel.ostype=X\n", {true}},
	{"a later operand of the name, appended anyway, has the last word",
	    "kernel.ostype=1\nkernel.ostype = 2\n",
	    {{"kernel.ostype", "A"}, {"kernel.ostype", "B"}},
	    "kernel.ostype=A\nkernel.ostype = 2\nkernel.ostype=B\n", {true, false}},
	{"comments, patterns and lines without = or : set nothing",
	    "a.b=1\n# a.b = 2\n;a.b=2\n-#a.b=2\na.* = 2\na.b 2\n",
	    {{"a.b", "9"}},
	    "a.b=9\n# a.b = 2\n;a.b=2\n-#a.b=2\na.* = 2\na.b 2\n", {true}},
	{"each spelling of the readers counts, appended in operand order",
	    "a.b=1\nc.d=1\ne.f=1\ng.h=1\ni.j=1\n-a.b=2\n- \tc.d=2\ne/f=2\n"
	    "g.h: 2\ni.j\v=2\n",
	    {{"a.b", "9"}, {"c.d", "9"}, {"new.one", "1"}, {"e.f", "9"},
	     {"g.h", "9"}, {"i.j", "9"}},
	    "a.b=9\nc.d=9\ne.f=9\ng.h=9\ni.j=9\n-a.b=2\n- \tc.d=2\ne/f=2\n"
	    "g.h: 2\ni.j\v=2\na.b=9\nc.d=9\nnew.one=1\ne.f=9\ni.j=9\n",
	    {true, true, false, true, true, true}},
	{"operands in slash form or with a dash stand for their dot form",
	    "a/b.c=1\n-d.e=1\nf/g.h=1\na.b/c=2\nd.e=2\nf.g/h.i=2\n",
	    {{"a/b.c", "9"}, {"-d.e", "9"}, {"f/g.h", "9"}},
	    "a/b.c=9\n-d.e=9\nf/g.h=9\na.b/c=2\nd.e=2\nf.g/h.i=2\na/b.c=9\n"
	    "-d.e=9\n", {true, true, true}},
	{"the appended line is held apart from an unterminated spelling",
	    "kernel.ostype=1\nkernel.ostype = 2", {{"kernel.ostype", "X"}},
	    "kernel.ostype=X\nkernel.ostype = 2\nkernel.ostype=X\n", {true}},
	// Each operand below is set again by the line after the one it replaced,
	// in a spelling that one platform's readers take for its variable.
	{"names that the Linux readers clean up set the variable",
	    "k.x=1\nk..x=2\nk.y=1\n.k.y=2\nk.z=1\n/k/./z=2\nk.v=1\nk.v.=2\n"
	    "k.w=1\nk/../k/w=2\n",
	    {{"k.x", "9"}, {"k.y", "9"}, {"k.z", "9"}, {"k.v", "9"}, {"k.w", "9"}},
	    "k.x=9\nk..x=2\nk.y=9\n.k.y=2\nk.z=9\n/k/./z=2\nk.v=9\nk.v.=2\n"
	    "k.w=9\nk/../k/w=2\nk.x=9\nk.y=9\nk.z=9\nk.v=9\nk.w=9\n",
	    {true, true, true, true, true}},
	{"FreeBSD's reader takes those names as written",
	    "k.x=1\nk..x=2\nk.y=1\n.k.y=2\nk.v=1\nk.v.=2\n",
	    {{"k.x", "9"}, {"k.y", "9"}, {"k.v", "9"}},
	    "k.x=9\nk..x=2\nk.y=9\n.k.y=2\nk.v=9\nk.v.=2\n", {true, true, true},
	    reader_freebsd},
	{"a dash line cancels the setting for systemd-sysctl, not for FreeBSD",
	    "k.x=1\n-k.x\n", {{"k.x", "9"}}, "k.x=9\n-k.x\nk.x=9\n", {true}},
	{"a dash line without equals sets nothing on FreeBSD",
	    "k.x=1\n-k.x\n", {{"k.x", "9"}}, "k.x=9\n-k.x\n", {true},
	    reader_freebsd},
	{"a lone carriage return or a zero byte ends a piece on Linux",
	    "k.x=1\nvm.s=10\rk.x=2\nk.y=1\nvm.t=1\0k.y=2\n"s,
	    {{"k.x", "9"}, {"k.y", "9"}},
	    "k.x=9\nvm.s=10\rk.x=2\nk.y=9\nvm.t=1\0k.y=2\nk.x=9\nk.y=9\n"s,
	    {true, true}},
	{"nor on FreeBSD",
	    "k.x=1\nvm.s=10\rk.x=2\nk.y=1\nvm.t=1\0k.y=2\n"s,
	    {{"k.x", "9"}, {"k.y", "9"}},
	    "k.x=9\nvm.s=10\rk.x=2\nk.y=9\nvm.t=1\0k.y=2\n"s, {true, true},
	    reader_freebsd},
	{"a replaced line that sets a second variable after a carriage return",
	    "# c\nvm.s=60\rk.x=keep\n", {{"vm.s", "1"}}, "", {}, reader_linux,
	    "Error: Line 2 of '/etc/sysctl.conf' sets more than one variable"},
	{"or after a zero byte", "vm.s=60\0k.x=keep\n"s, {{"vm.s", "1"}}, "",
	    {}, reader_linux,
	    "Error: Line 1 of '/etc/sysctl.conf' sets more than one variable"},
	{"is replaced whole on FreeBSD", "# c\nvm.s=60\rk.x=keep\n",
	    {{"vm.s", "1"}}, "# c\nvm.s=1\n", {true}, reader_freebsd},
	{"a carriage return before the key or a piece setting nothing is replaced",
	    " \rvm.s=60\nk.x=1\0junk\n"s, {{"vm.s", "1"}, {"k.x", "2"}},
	    "vm.s=1\nk.x=2\n", {true, true}},
	{"FreeBSD reads past 1,023 bytes of a comment",
	    "k.h=a\n# " + std::string(1021, 'x') + "k.h=evil\n", {{"k.h", "s"}},
	    "k.h=s\n# " + std::string(1021, 'x') + "k.h=evil\nk.h=s\n", {true},
	    reader_freebsd},
	{"the Linux readers do not",
	    "k.h=a\n# " + std::string(1021, 'x') + "k.h=evil\n", {{"k.h", "s"}},
	    "k.h=s\n# " + std::string(1021, 'x') + "k.h=evil\n", {true}},
	{"a replaced line that sets a second variable past 1,023 bytes",
	    "k.h=" + std::string(1019, 'A') + "k.u=1\n", {{"k.h", "x"}}, "", {},
	    reader_freebsd,
	    "Error: Line 1 of '/etc/sysctl.conf' sets more than one variable"},
	{"is replaced whole on Linux", "k.h=" + std::string(1019, 'A') + "k.u=1\n",
	    {{"k.h", "x"}}, "k.h=x\n", {true}},
	{"a line of 1 MiB is too long for systemd-sysctl",
	    "a.b=1\n" + mib + "\n", {{"a.b", "9"}}, "", {}, reader_linux,
	    "Error: Line 2 of '/etc/sysctl.conf' is too long"},
	{"so is a last line of 1 MiB without its end", "a.b=1\n" + mib,
	    {{"a.b", "9"}}, "", {}, reader_linux,
	    "Error: Line 2 of '/etc/sysctl.conf' is too long"},
	{"a byte less, and its line feed, is not",
	    mib.substr(1) + "\na.b=1\n", {{"a.b", "9"}},
	    mib.substr(1) + "\na.b=9\n", {true}},
	{"FreeBSD reads any length", "a.b=1\n" + mib + "\n", {{"a.b", "9"}},
	    "a.b=9\n" + mib + "\n", {true}, reader_freebsd},
	{"a colon is no separator on Linux", "vm.s=1\nvm.s: 11\n",
	    {{"vm.s", "5"}}, "vm.s=5\nvm.s: 11\n", {true}},
	{"it is on FreeBSD", "vm.s=1\nvm.s: 11\n", {{"vm.s", "5"}},
	    "vm.s=5\nvm.s: 11\nvm.s=5\n", {true}, reader_freebsd},
};

// A refused row runs under EXPECT_EXIT, in a child process that must exit with status 1 and print
// the expected message to standard error; its written flags are not checked, since the child's
// assignments are not the test's.
TEST(Merge, Cases)
{
	for (const merge_case &c : merge_cases) {
		SCOPED_TRACE(c.what);
		std::vector<assignment> list = list_of(c.list);
		if (c.error != nullptr) {
			EXPECT_EXIT(merge(c.input, list, c.r),
			    ::testing::ExitedWithCode(1), c.error);
			continue;
		}
		EXPECT_EQ(merge(c.input, list, c.r), c.want);
		std::vector<bool> written;
		for (const assignment &a : list)
			written.push_back(a.written);
		EXPECT_EQ(written, c.written);
	}
}

TEST(Merge, LongLinesAreCopiedWhole)
{
	// Far longer than a read, short of the length no reader reads.
	std::string big((1 << 20) - 8, 'x');
	// big is 1,048,568 bytes, so c.d= with big and its line feed makes a line of 1,048,573 bytes,
	// just short of a line reader_linux refuses; the replaced a.b line, built from the same value,
	// is as long, and both must come through unbroken.
	std::vector<assignment> list = list_of({{"a.b", big}});
	std::string input = "c.d=" + big + "\na.b=1\n";
	EXPECT_EQ(merge(input, list), "c.d=" + big + "\na.b=" + big + "\n");
}

// Lines of every length from 1 to 120 bytes, a megabyte of them, so that
// lines straddle every way the input is read in pieces; every seventh one is
// replaced, and set again in another spelling three lines later.
TEST(Merge, LinesAcrossReadBoundaries)
{
	std::string input, want, again;
	std::vector<assignment> list;
	// Stops once the input holds 1,572,864 bytes, three halves of 1 MiB.
	for (int i = 0; input.size() < (3u << 20) / 2; i++) {
		std::string name = "k." + std::to_string(i);
		std::string line = name + "=" + std::string(i % 120, 'v') + "\n";
		// For i = 3 the line becomes k.0 =k.3= and three v's: the blank keeps it from matching
		// k.0, so it is copied as it is, yet it still sets k.0 after k.0's replaced line, so
		// k.0=new must be appended again.
		if (i % 7 == 3) {
			line = "k." + std::to_string(i - 3) + " =" + line;
			again += "k." + std::to_string(i - 3) + "=new\n";
		}
		input += line;
		// Every seventh name, k.0, k.7 and on, is an operand, and its line appears in the output
		// as name=new.
		if (i % 7 == 0) {
			list.push_back({name, "new", false});
			want += name + "=new\n";
		} else {
			want += line;
		}
	}
	// A name the input never has, so it is appended after all the lines that are set again.
	list.push_back({"last.one", "x", false});
	// Dropping the input's last line feed tests the unterminated last line: whether that line is
	// copied or replaced, a line feed is put between it and the appended lines, so the output is
	// want in full, then again, then last.one=x.
	EXPECT_EQ(merge(input.substr(0, input.size() - 1), list),
	    want.substr(0, want.size() - 1) + "\n" + again + "last.one=x\n");
}

// /dev/full fails every write with ENOSPC, and with no buffer the first write happens inside the
// fprintf that makes it, so merge_config must stop there, report fprintf and exit with status 1.
TEST(MergeDeath, WriteFailureReportsFprintf)
{
	std::vector<assignment> list = list_of({{"a.b", "1"}});
	EXPECT_EXIT(
	    {
		    FILE *in = stream_of("c.d=2\n");
		    FILE *out = fopen("/dev/full", "w");
		    setvbuf(out, nullptr, _IONBF, 0);
		    merge_config(in, out, list);
	    },
	    ::testing::ExitedWithCode(1), "fprintf\\(\\): No space left on device");
}

// Linux lets fopen open the root directory for reading, but each read of it fails with EISDIR, so
// the first getline inside merge_config fails, and the run must report getline and exit with
// status 1.
TEST(MergeDeath, ReadFailureReportsGetline)
{
	std::vector<assignment> list = list_of({{"a.b", "1"}});
	EXPECT_EXIT(
	    {
		    FILE *in = fopen("/", "r");
		    merge_config(in, tmpfile(), list);
	    },
	    ::testing::ExitedWithCode(1), "getline\\(\\): Is a directory");
}

} // namespace
