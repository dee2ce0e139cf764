// SPDX-License-Identifier: BSD-2-Clause
#include <sys/types.h>
#include <sys/sysctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <err.h>

#include "morlvane.h"

// Warns when the kernel has no variable called name, or has one that cannot
// be set while it runs (a boot-time tunable among them), as sysctl(8) reads
// the variable's kind. One leading "-", which the readers of the file drop,
// is dropped here too; the warning shows the name as given. A node, which
// holds variables, draws no warning. Only the names and kinds of variables
// are asked for: no value is read or changed, and any other answer is not
// the caller's concern.
void probe_name(const char *name)
{
	const char *var = name[0] == '-' ? name + 1 : name;
	int query[CTL_MAXNAME + 2] = {CTL_SYSCTL, CTL_SYSCTL_NAME2OID};
	size_t len = CTL_MAXNAME * sizeof(int);
	if (sysctl(query, 2, query + 2, &len, var, strlen(var)) == -1) {
		if (errno == ENOENT)
			warnx("Warning: Unknown sysctl name '%s'", name);
		return;
	}
	// The answer is the kind, then the format as text.
	query[1] = CTL_SYSCTL_OIDFMT;
	unsigned char fmt[BUFSIZ];
	size_t fmtlen = sizeof fmt;
	unsigned kind;
	unsigned qlen = 2 + len / sizeof(int);
	if (sysctl(query, qlen, fmt, &fmtlen, nullptr, 0) == -1 ||
	    fmtlen < sizeof kind)
		return;
	memcpy(&kind, fmt, sizeof kind);
	if ((kind & CTLTYPE) != CTLTYPE_NODE && (kind & CTLFLAG_WR) == 0)
		warnx("Warning: Read-only sysctl name '%s'", name);
}
