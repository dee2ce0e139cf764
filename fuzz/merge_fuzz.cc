// SPDX-License-Identifier: BSD-2-Clause
// Drives merge_config with arbitrary file bytes, up to 256 assignments of the
// kind the command line accepts (names given again and respelled among them)
// and either platform's reading, and checks its output against a plain model
// of the merge rules: unmatched lines byte for byte and in order, matched
// lines as their first entry's text, every entry that replaced no line
// appended once in list order, and so is every first entry of a name whose
// variable a copied line sets, as line_sets reads the line, after the last
// line it replaced, unless a later entry of that name is appended anyway; a
// line feed before the first appended line if the text ended without one, and
// nothing else. A text that the merge refuses (a replaced line that sets more
// than one variable, a line too long) is left to the merge table. Built with
// a read buffer of 32 bytes, so that lines straddle its refills.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <vector>

#include "morlvane.h"

// Bends arbitrary bytes into a name that the command line would accept.
static std::string make_name(std::string s)
{
	for (char &c : s)
		if (c == '\0' || c == '=' || strchr("\t\n\r ", c) != nullptr)
			c = '_';
	if (s.find('.') == std::string::npos)
		s += '.';
	return s;
}

// Bends arbitrary bytes into a value that the command line would accept.
static std::string make_value(std::string s)
{
	std::string v;
	for (char c : s)
		if (c != '\0' && c != '\n' && !(v.empty() && is_space(c)))
			v += c;
	return v.empty() ? "v" : v;
}

// Another spelling of the same variable: with a "-", or "." and "/" swapped.
static std::string respell(std::string name, bool dash)
{
	if (dash)
		return "-" + name;
	for (char &c : name)
		c = c == '/' ? '.' : c == '.' ? '/' : c;
	return name;
}

// The merge's output as the rules make it; false where the merge must refuse
// the text.
static bool model(const std::string &text, const std::vector<assignment> &list,
    reader r, std::vector<bool> &replaced, std::string &out)
{
	std::vector<bool> outvoted(list.size());
	std::string names;
	for (size_t pos = 0; pos < text.size();) {
		size_t nl = text.find('\n', pos);
		size_t end = nl == std::string::npos ? text.size() : nl + 1;
		std::string line = text.substr(pos, end - pos);
		pos = end;
		if (too_long(line, r))
			return false;
		size_t k = 0;
		while (k < line.size() && is_space(line[k]))
			k++;
		size_t eq = line.find('=', k);
		std::string key = line.substr(k, eq == std::string::npos ?
		    std::string::npos : eq - k);
		size_t i = 0;
		while (i < list.size() && list[i].name != key)
			i++;
		if (i < list.size()) {
			if (sets_beyond_first(line, r))
				return false;
			const assignment &a = list[i];
			out += a.name + "=" + a.value + (line.back() == '\n' ? "\n" : "");
			replaced[i] = true;
			outvoted[i] = false;
			continue;
		}
		out += line;
		names = "\n";
		line_sets(line, r, names);
		for (size_t j = 0; j < list.size(); j++)
			if (replaced[j] && names.find("\n" + variable_of(list[j].name) +
			    "\n") != std::string::npos)
				outvoted[j] = true;
	}
	bool ended = text.empty() || text.back() == '\n';
	for (size_t i = 0; i < list.size(); i++) {
		bool later = false;
		for (size_t j = i + 1; j < list.size(); j++)
			later = later || list[j].name == list[i].name;
		if (replaced[i] && !(outvoted[i] && !later))
			continue;
		if (!ended)
			out += '\n';
		ended = true;
		out += list[i].name + "=" + list[i].value + "\n";
	}
	return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzedDataProvider fdp(data, size);
	reader r = fdp.ConsumeBool() ? reader_freebsd : reader_linux;
	std::vector<assignment> list;
	size_t n = fdp.ConsumeIntegralInRange<size_t>(0, 256);
	for (size_t i = 0; i < n; i++) {
		std::string name;
		int how = list.empty() ? 0 : fdp.ConsumeIntegralInRange(0, 3);
		if (how == 0) {
			// Names of their own where the bytes run out, so that short
			// inputs still make many.
			name = fdp.ConsumeRandomLengthString(24);
			name = name.empty() ? "e." + std::to_string(i) : make_name(name);
		} else {
			name = list[fdp.ConsumeIntegralInRange<size_t>(0,
			    list.size() - 1)].name;
			if (how > 1)
				name = respell(name, how == 2);
		}
		list.push_back({name,
		    make_value(fdp.ConsumeRandomLengthString(24)), false});
	}
	// The text, with the entries' names often in it.
	std::string text;
	while (fdp.remaining_bytes() > 0)
		if (!list.empty() && fdp.ConsumeBool())
			text += list[fdp.ConsumeIntegralInRange<size_t>(0,
			    list.size() - 1)].name;
		else
			text += fdp.ConsumeRandomLengthString(64);

	std::vector<bool> replaced(list.size());
	std::string want;
	if (!model(text, list, r, replaced, want))
		return 0;

	FILE *in = text.empty() ? fopen("/dev/null", "r") :
	    fmemopen(text.data(), text.size(), "r");
	char *buf = nullptr;
	size_t len = 0;
	FILE *out = open_memstream(&buf, &len);
	if (in == nullptr || out == nullptr)
		abort();
	merge_config(in, out, list, r);
	fclose(in);
	fclose(out);

	if (std::string(buf, len) != want) {
		fprintf(stderr, "merge output differs from the model\n");
		abort();
	}
	for (size_t i = 0; i < list.size(); i++)
		if (list[i].written != replaced[i]) {
			fprintf(stderr, "written flag of entry %zu is wrong\n", i);
			abort();
		}
	free(buf);
	return 0;
}
