// SPDX-License-Identifier: BSD-2-Clause
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <new>
#include <unistd.h>

#include "morlvane.h"

// glibc's getopt moves options found after operands to the front unless told
// not to; options are only options before the first operand.
#ifdef __GLIBC__
static const char optstring[] = "+h";
#else
static const char optstring[] = "h";
#endif

// The accepted operands, in command-line order, duplicates kept.
static std::vector<assignment> assignments;

[[noreturn]] static void usage()
{
	fflush(stderr);
	printf("Usage: %s -h\n       %s var1=val1 var2=val2 ...\n", "morlvane",
	    "morlvane");
	exit(1);
}

// Appends one assignment holding copies of name and value, in the room main
// reserved for every operand; ends the process if memory runs out.
static void add_assignment(std::string_view name, std::string_view value)
{
	assignment &a = assignments.emplace_back();
	try {
		a.name = name;
		a.value = value;
	} catch (const std::bad_alloc &) {
		errno = ENOMEM;
		err(1, "strdup()");
	}
	a.written = false;
}

// Checks one operand, splitting it in place at its first "=", probes its name
// and stores it; any bad operand ends the process. An operand is refused
// where the readers of the file would take its line for another setting.
static void accept_operand(char *op)
{
	char *eq = strchr(op, '=');
	if (eq == nullptr)
		usage();
	*eq = '\0';
	const char *name = op;
	const char *value = eq + 1;
	while (is_space(*value))
		value++;
	operand_fault fault = check_operand(name, value, native_reader);
	if (fault == bad_name)
		errx(1, "Error: Invalid sysctl name");
	if (*value == '\0')
		errx(1, "Error: No value defined for '%s'", name);
	if (fault == bad_value)
		errx(1, "Error: Invalid value for '%s'", name);
	probe_name(name);
	add_assignment(name, value);
}

int main(int argc, char *argv[])
{
	// The warnings go out together before the file is touched, not in a
	// write for every piece of every message.
	static char errbuf[BUFSIZ];
	setvbuf(stderr, errbuf, _IOFBF, sizeof errbuf);
	if (getopt(argc, argv, optstring) != -1)
		usage();
	if (optind >= argc)
		usage();
	try {
		assignments.reserve(argc - optind);
	} catch (const std::bad_alloc &) {
		errno = ENOMEM;
		err(1, "realloc()");
	}
	for (int i = optind; i < argc; i++)
		accept_operand(argv[i]);
	fflush(stderr);
	update_config(assignments);
	return 0;
}
