// SPDX-License-Identifier: BSD-2-Clause
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <new>
#include <unordered_map>

#include "morlvane.h"

// Bytes read at a time; the fuzzer makes it small, so that lines straddle reads.
#ifndef MORLVANE_READ_SIZE
#define MORLVANE_READ_SIZE (1 << 16)
#endif

namespace {

// The first entry of a name, and what the merge has learned of it.
struct entry {
	assignment *a;
	std::string variable;  // what the name stands for (see variable_of)
	bool outvoted;  // a copied line set it after the last line a replaced
	bool repeated;  // a later entry of the name is appended in any case
};

struct merge_state {
	reader r;
	std::vector<entry> entries;
	std::unordered_map<std::string_view, entry *> by_name;
	std::unordered_multimap<std::string_view, entry *> by_variable;
	bool respelled;     // some entry's name is not its variable's
	bool voting;        // a line has been replaced: copied lines are read
	std::string names;  // what one copied line sets, as line_sets gives it
	size_t line;        // the number of the line being merged, from 1
};

// The read buffer, of cap bytes: whole lines up to end, looked at up to
// start, written out up to copied, so that copied lines go out in bulk.
struct line_buffer {
	char *data;
	size_t cap, end, start, copied;
};

} // namespace

static void put(const char *s, size_t len, FILE *out)
{
	if (len > 0 && fwrite(s, 1, len, out) != len)
		err(1, "fprintf()");
}

static void put_assignment(const assignment &a, bool newline, FILE *out)
{
	put(a.name.data(), a.name.size(), out);
	put("=", 1, out);
	put(a.value.data(), a.value.size(), out);
	put("\n", newline, out);
}

static void put_copied(line_buffer &b, FILE *out)
{
	put(b.data + b.copied, b.start - b.copied, out);
	b.copied = b.start;
}

// The bytes of the words of a plain name: letters, digits and "_"; a table,
// not isalnum: -29% instructions on 1,000,000 lines with 3 operands.
static const std::array<bool, 256> word = [] {
	std::array<bool, 256> w{};
	for (int c = 0; c < 256; c++)
		w[c] = isalnum(c) || c == '_';
	return w;
}();

// Whether a name is words between single dots, as every reader takes it.
static bool plain_name(std::string_view s)
{
	for (const char *p = s.data(); p < s.data() + s.size(); p++)
		if (!word[static_cast<unsigned char>(*p)] &&
		    (*p != '.' || p == s.data() || p[-1] == '.'))
			return false;
	return !s.empty() && s.back() != '.';
}

// Whether every reader takes line for a setting of its key alone: a plain
// name, an "=", and no carriage return, zero byte or 1,024th byte.
static bool plain(std::string_view line, std::string_view key)
{
	// The key's "=", or the line's end where it has none.
	size_t eq = key.data() + key.size() - line.data();
	size_t n = line.size() - eq - (line.back() == '\n');
	return line.size() <= 1023 && eq < line.size() && plain_name(key) &&
	    memchr(line.data() + eq, '\r', n) == nullptr &&
	    memchr(line.data() + eq, '\0', n) == nullptr;
}

// Files the first entry of each name by its name and by the variable it
// stands for; notes the names that recur.
static void index_entries(std::vector<assignment> &list, merge_state &m)
{
	m.entries.reserve(list.size());
	// Misses meet empty buckets: -25% time, 1,000,000 lines, 10,000 operands.
	m.by_name.max_load_factor(0.25);
	m.by_name.reserve(list.size());
	for (assignment &a : list) {
		auto [it, fresh] = m.by_name.emplace(a.name, nullptr);
		if (!fresh) {
			it->second->repeated = true;
			continue;
		}
		// -18% instructions on 60 lines with 100 operands.
		m.entries.push_back({&a, plain_name(a.name) ? a.name :
		    variable_of(a.name), false, false});
		it->second = &m.entries.back();
	}
	// Only now that the entries, and so their variables' texts, stay put.
	for (entry &e : m.entries) {
		m.by_variable.emplace(e.variable, &e);
		m.respelled |= e.variable != e.a->name;
	}
}

// Marks the entries that have replaced a line and stand for variable.
static void outvote(std::string_view variable, merge_state &m)
{
	for (auto [i, last] = m.by_variable.equal_range(variable); i != last; ++i)
		if (i->second->a->written)
			i->second->outvoted = true;
}

// Marks the entries that have replaced a line and whose variable the copied
// line sets. A plain line sets its key, which names no entry (else it were
// replaced): only an entry spelled otherwise can stand for it.
static void vote(std::string_view line, std::string_view key, merge_state &m)
{
	if (plain(line, key)) {  // -75% instructions, 1,000,000 lines, 3 operands
		if (m.respelled)  // -19% of them
			outvote(key, m);
		return;
	}
	m.names.clear();
	line_sets(line, m.r, m.names);
	std::string_view names = m.names;
	for (size_t nl; (nl = names.find('\n')) != std::string_view::npos;
	    names.remove_prefix(nl + 1))
		outvote(names.substr(0, nl), m);
}

// Replaces the line of len bytes at the buffer's start if its key names an
// entry, else leaves it to be copied with its neighbours; moves past it.
static void merge_line(line_buffer &b, size_t len, merge_state &m, FILE *out)
{
	std::string_view line(b.data + b.start, len);
	m.line++;
	if (too_long(line, m.r))
		errx(1, "Error: Line %zu of '/etc/sysctl.conf' is too long", m.line);
	size_t k = 0;
	while (k < len && is_space(line[k]))
		k++;
	// To the first "=", or to the end of a line without one.
	std::string_view key = line.substr(k, line.find('=', k) - k);
	auto it = m.by_name.find(key);
	if (it != m.by_name.end()) {
		if (sets_beyond_first(line, m.r))
			errx(1, "Error: Line %zu of '/etc/sysctl.conf' sets more than "
			    "one variable", m.line);
		entry &e = *it->second;
		put_copied(b, out);
		put_assignment(*e.a, line.back() == '\n', out);
		e.a->written = true;
		e.outvoted = false;
		m.voting = true;
		b.copied = b.start + len;
	} else if (m.voting) {
		vote(line, key, m);
	}
	b.start += len;
}

// Reads more input behind the unfinished line, which is first moved to the
// front of the buffer; returns false at the end of the input.
static bool refill(line_buffer &b, FILE *in, FILE *out)
{
	put_copied(b, out);
	if (b.start > 0) {
		memmove(b.data, b.data + b.start, b.end - b.start);
		b.end -= b.start;
		b.start = b.copied = 0;
	}
	if (b.end == b.cap) {
		size_t cap = b.cap == 0 ? MORLVANE_READ_SIZE : 2 * b.cap;
		b.data = static_cast<char *>(realloc(b.data, cap));
		if (b.data == nullptr)
			err(1, "realloc()");
		b.cap = cap;
	}
	size_t n = fread(b.data + b.end, 1, b.cap - b.end, in);
	b.end += n;
	if (n > 0)
		return true;
	// Only a clean end of file ends the text; anything else is a failed read.
	if (ferror(in) || !feof(in))
		err(1, "getline()");
	return false;
}

// Copies in to out, bytes as they are, replacing every line whose key names
// an entry by that entry's first occurrence in list; appends the entries that
// replaced no line and those whose variable a later copied line sets as r
// reads it. Ends the process on a failed read or write, a line too long for
// r, a replaced line setting more than one variable, or a lack of memory.
void merge_config(FILE *in, FILE *out, std::vector<assignment> &list, reader r)
{
	merge_state m = {};
	m.r = r;
	line_buffer b = {};
	bool ended = true;
	try {
		index_entries(list, m);
		while (refill(b, in, out)) {
			const char *nl;
			while ((nl = static_cast<const char *>(memchr(b.data + b.start,
			    '\n', b.end - b.start))) != nullptr)
				merge_line(b, nl + 1 - (b.data + b.start), m, out);
			ended = b.start == b.end;
		}
		if (b.start < b.end)
			merge_line(b, b.end - b.start, m, out);
	} catch (const std::bad_alloc &) {
		errno = ENOMEM;
		err(1, "realloc()");
	}
	put_copied(b, out);
	free(b.data);
	for (const assignment &a : list) {
		// Appended again where a copied line had the last word (see entry).
		const entry *e = a.written ? m.by_name.find(a.name)->second : nullptr;
		if (e != nullptr && !(e->outvoted && !e->repeated))
			continue;
		// An unterminated last line stays apart from the appended ones.
		put("\n", !ended, out);
		ended = true;
		put_assignment(a, true, out);
	}
}
