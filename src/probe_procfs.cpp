// SPDX-License-Identifier: BSD-2-Clause
#include <cerrno>
#include <climits>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "morlvane.h"

// Writes to path, of PATH_MAX bytes, the path below /proc/sys of a variable
// name shorter than that: dots separate the components and a slash inside a
// component is a dot (eth0/1 is the interface eth0.1), unless the first
// separator of the name is a slash, which makes the name a path already,
// dots kept (net/ipv4/conf/eth0.1/rp_filter). Returns false for a name with
// an empty, "." or ".." component, which could name nothing beneath
// /proc/sys.
static bool proc_path(const char *name, char *path)
{
	char sep = name[strcspn(name, "./")] == '/' ? '/' : '.';
	char *comp = path;
	for (const char *p = name;; p++) {
		if (*p == sep || *p == '\0') {
			size_t len = path - comp;
			if (len == 0 || (comp[0] == '.' && (len == 1 ||
			    (len == 2 && comp[1] == '.'))))
				return false;
			if (*p == '\0') {
				*path = '\0';
				return true;
			}
			*path++ = '/';
			comp = path;
		} else {
			*path++ = *p == '/' ? '.' : *p;
		}
	}
}

// The directory that every name is looked up in, opened once; -1 where there
// is no /proc/sys to ask.
static int proc_sys()
{
	static int fd = open("/proc/sys", O_PATH | O_DIRECTORY | O_CLOEXEC);
	return fd;
}

// Warns when the kernel has no variable called name, or has one whose file
// no one may write. One leading "-", which the readers of the file drop, is
// dropped here too; the warning shows the name as given. Only the file's
// status is asked for: the file is never opened, so no variable with side
// effects on reading is read. A directory is no variable but draws no
// warning. A name too long for any path gets no answer and no warning; where
// /proc/sys is missing, only a name that could name nothing there draws one.
void probe_name(const char *name)
{
	const char *var = name[0] == '-' ? name + 1 : name;
	char path[PATH_MAX];
	if (strlen(var) >= sizeof path)
		return;
	if (!proc_path(var, path)) {
		warnx("Warning: Unknown sysctl name '%s'", name);
		return;
	}
	struct stat st;
	if (proc_sys() == -1)
		return;
	if (fstatat(proc_sys(), path, &st, 0) == -1) {
		if (errno == ENOENT || errno == ENOTDIR)
			warnx("Warning: Unknown sysctl name '%s'", name);
	} else if (!S_ISDIR(st.st_mode) && (st.st_mode & 0222) == 0) {
		warnx("Warning: Read-only sysctl name '%s'", name);
	}
}
