// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include "morlvane.h"

namespace {

struct probe_case {
	const char *name;
	const char *warning;  // the start of the warning, or nullptr
};

// Names are looked up in this machine's /proc/sys, which has kernel.ostype
// (read-only) and the loopback interface's settings wherever the tests run.
const probe_case probe_cases[] = {
	{"kernel.ostype", "Read-only"},
	{"net.ipv4.conf.lo.rp_filter", nullptr},
	{"net.ipv4.conf", nullptr},             // a directory
	{"kernel.no_such_variable", "Unknown"},
	{"no.such.tree", "Unknown"},
	{"kernel.ostype.x", "Unknown"},         // below a leaf
	{"kernel..ostype", "Unknown"},          // empty component
	{".kernel.ostype", "Unknown"},
	{"kernel.ostype.", "Unknown"},
	{"kernel./.ostype", "Unknown"},         // a "." component once mapped
	{"kernel.//.kernel.ostype", "Unknown"}, // a ".." component once mapped
	{"kernel./ostype", "Unknown"},          // maps to kernel/.ostype
	// A name whose first separator is a slash is a path already.
	{"kernel/ostype", "Read-only"},
	{"net/ipv4/conf/lo/rp_filter", nullptr},
	{"/kernel/ostype", "Unknown"},
	{"kernel//ostype", "Unknown"},
	{"kernel/./ostype", "Unknown"},
	{"kernel/../kernel/ostype", "Unknown"},
	{"net.ipv4.conf.lo/1.forwarding", "Unknown"}, // conf/lo.1
	// One leading "-" is dropped, and shown.
	{"-net.ipv4.ip_forward", nullptr},
	{"-kernel.ostype", "Read-only"},
	{"--net.ipv4.ip_forward", "Unknown"},
	// Answered from the listings that a missing name leaves behind.
	{"net.ipv4.conf.no_such_if.rp_filter", "Unknown"},
	{"net.ipv4.conf.lo.rp_filter", nullptr},
	{"net.ipv4.conf.no_such_if.forwarding", "Unknown"},
};

TEST(Probe, WarnsForNamesTheKernelLacksOrCannotSet)
{
	for (const probe_case &c : probe_cases) {
		SCOPED_TRACE(c.name);
		::testing::internal::CaptureStderr();
		probe_name(c.name);
		std::string err = ::testing::internal::GetCapturedStderr();
		EXPECT_EQ(err, c.warning == nullptr ? "" : "probe_test: Warning: " +
		    std::string(c.warning) + " sysctl name '" + c.name + "'\n");
	}
}

} // namespace
