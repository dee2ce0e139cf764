// SPDX-License-Identifier: BSD-2-Clause
// Stands in for the BSD header where the system has no sysctlbyname, so that
// the probe built on it compiles and runs here against a test's own answers.
#ifndef STANDIN_SYS_SYSCTL_H
#define STANDIN_SYS_SYSCTL_H

#include <stddef.h>

#define CTL_MAXNAME 24
#define CTL_SYSCTL 0
#define CTL_SYSCTL_NAME2OID 3
#define CTL_SYSCTL_OIDFMT 4
#define CTLTYPE 0xf
#define CTLTYPE_NODE 1
#define CTLFLAG_RD 0x80000000
#define CTLFLAG_WR 0x40000000
#define CTLFLAG_TUN 0x00080000

#ifdef __cplusplus
extern "C" {
#endif
int sysctl(const int *name, unsigned int namelen, void *oldp, size_t *oldlenp,
    const void *newp, size_t newlen);
#ifdef __cplusplus
}
#endif

#endif
