// SPDX-License-Identifier: BSD-2-Clause
// Built only where the system's <sys/sysctl.h> declares sysctlbyname: the
// stand-in's declarations come second, and any difference between the two
// is a conflicting declaration of one C function or a macro redefined with
// another value, which the builds that treat warnings as errors refuse.
#include <sys/types.h>
#include <sys/sysctl.h>

#include "sys/sysctl.h"
