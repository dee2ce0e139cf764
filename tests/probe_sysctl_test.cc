// SPDX-License-Identifier: BSD-2-Clause
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/sysctl.h>

#include "morlvane.h"

namespace {

// The kernel's answers: a read-only variable, a writable one, a boot-time
// tunable (read-only while the system runs) and one settable at both times,
// a node, a missing name, one the caller may not see, one whose lookup fails
// for want of memory, and one whose kind cannot be read.
struct answer {
	const char *name;
	int error;
	unsigned kind;
	const char *warning;  // what the probe says of it, or nullptr
};
const unsigned string = 3, integer = 2;
const answer answers[] = {
	{"kern.ostype", 0, CTLFLAG_RD | string, "Read-only"},
	{"kern.hostname", 0, CTLFLAG_RD | CTLFLAG_WR | string, nullptr},
	{"kern.maxusers", 0, CTLFLAG_RD | CTLFLAG_TUN | integer, "Read-only"},
	{"kern.maxfiles", 0, CTLFLAG_RD | CTLFLAG_WR | CTLFLAG_TUN | integer,
	    nullptr},
	{"kern.ipc", 0, CTLFLAG_RD | CTLTYPE_NODE, nullptr},
	{"kern.no_such_variable", ENOENT, 0, "Unknown"},
	{"security.jail.param", EPERM, 0, nullptr},
	{"vm.stats.busy", ENOMEM, 0, nullptr},
	{"vm.stats.unformatted", 0, 0, nullptr},
};

bool changed_or_read;
const answer *asked;

} // namespace

// Answers the two queries that the probe may make, name to number (the
// number is the row's place) and number to kind; anything else is a read or
// a change of some variable.
extern "C" int sysctl(const int *name, unsigned namelen, void *oldp,
    size_t *oldlenp, const void *newp, size_t newlen)
{
	if (namelen == 2 && name[0] == CTL_SYSCTL &&
	    name[1] == CTL_SYSCTL_NAME2OID && *oldlenp >= sizeof(int)) {
		std::string wanted(static_cast<const char *>(newp), newlen);
		for (const answer &a : answers)
			if (wanted == a.name) {
				asked = &a;
				errno = a.error;
				*static_cast<int *>(oldp) = int(&a - answers);
				*oldlenp = sizeof(int);
				return a.error == 0 ? 0 : -1;
			}
		errno = ENOENT;
		return -1;
	}
	if (namelen == 3 && name[0] == CTL_SYSCTL &&
	    name[1] == CTL_SYSCTL_OIDFMT && name[2] == asked - answers &&
	    newp == nullptr && newlen == 0) {
		errno = ENOENT;
		if (asked->kind == 0)
			return -1;
		const char fmt[] = "A";
		if (*oldlenp < sizeof asked->kind + sizeof fmt)
			return -1;
		memcpy(oldp, &asked->kind, sizeof asked->kind);
		memcpy(static_cast<char *>(oldp) + sizeof asked->kind, fmt,
		    sizeof fmt);
		*oldlenp = sizeof asked->kind + sizeof fmt;
		return 0;
	}
	changed_or_read = true;
	errno = EINVAL;
	return -1;
}

namespace {

// "No such name" and a kind without the write flag warn, for the name as
// given with one leading "-" dropped; the kernel is asked, never read or
// changed.
TEST(ProbeSysctl, WarnsWhenTheKernelHasNoSuchNameOrCannotSetIt)
{
	for (const answer &a : answers) {
		for (std::string given : {"", "-"}) {
			given += a.name;
			SCOPED_TRACE(given);
			changed_or_read = false;
			testing::internal::CaptureStderr();
			probe_name(given.c_str());
			std::string warned = testing::internal::GetCapturedStderr();
			if (a.warning != nullptr)
				EXPECT_NE(warned.find(std::string(": Warning: ") +
				    a.warning + " sysctl name '" + given + "'\n"),
				    std::string::npos) << warned;
			else
				EXPECT_EQ(warned, "");
			EXPECT_FALSE(changed_or_read);
		}
	}
}

} // namespace
