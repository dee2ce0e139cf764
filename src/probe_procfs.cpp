// SPDX-License-Identifier: BSD-2-Clause
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <err.h>
#include <fcntl.h>
#include <map>
#include <new>
#include <set>
#include <sys/stat.h>

#include "morlvane.h"

// Writes to path the path below /proc/sys of a name: dots separate its parts
// and a slash in one is a dot (eth0/1 is eth0.1), unless its first separator
// is a slash. False for an empty, "." or ".." part, which names nothing there.
static bool proc_path(const char *name, char *path)
{
	char sep = name[strcspn(name, "./")] == '/' ? '/' : '.';
	for (char *comp = path;; name++) {
		if (*name != sep && *name != '\0') {
			*path++ = *name == '/' ? '.' : *name;
			continue;
		}
		*path = '\0';
		if (path == comp || !strcmp(comp, ".") || !strcmp(comp, ".."))
			return false;
		if (*name == '\0')
			return true;
		*path++ = '/';
		comp = path;
	}
}

// Lists dir below /proc/sys (nothing for a file or none); false if it can't.
static bool list(const std::string &dir,
    std::set<std::string, std::less<>> &names)
{
	DIR *d = opendir(("/proc/sys/" + dir).c_str());
	if (d == nullptr)
		return errno == ENOENT || errno == ENOTDIR;
	errno = 0;
	for (dirent *e; (e = readdir(d)) != nullptr;)
		names.insert(e->d_name);
	bool read = errno == 0;
	closedir(d);
	return read;
}

// Whether a directory above path, as listed, lacks the next part of it; with
// read, lists and keeps those the walk reaches. 10,000 names below one that
// the kernel lacks then cost no lookup each (that was 30 to 45 ms of a run).
static bool listed_missing(std::string_view path, bool read)
{
	static std::map<std::string, std::set<std::string, std::less<>>> seen;
	for (size_t start = 0, end = 0; end < path.size(); start = end + 1) {
		end = std::min(path.find('/', start), path.size());
		std::string dir(path.substr(0, start - (start > 0)));
		auto it = seen.find(dir);
		std::set<std::string, std::less<>> names;
		if (it == seen.end() && read && list(dir, names))
			it = seen.emplace(dir, std::move(names)).first;
		if (it == seen.end())
			return false;
		if (it->second.count(path.substr(start, end - start)) == 0)
			return true;
	}
	return false;
}

// Warns when the kernel has no variable called name, less one leading "-" as
// the file's readers take it, or one whose file no one may write (never
// opened). A directory is silent; so, without /proc/sys, is a well-formed name.
void probe_name(const char *name)
{
	static int top = open("/proc/sys", O_PATH | O_DIRECTORY | O_CLOEXEC);
	const char *var = name[0] == '-' ? name + 1 : name;
	char path[PATH_MAX];
	struct stat st;
	if (strlen(var) >= sizeof path)
		return;
	try {
		bool unknown = !proc_path(var, path) || listed_missing(path, false);
		if (!unknown && fstatat(top, path, &st, 0) == -1) {
			if (errno != ENOENT && errno != ENOTDIR)
				return;
			listed_missing(path, true);
			unknown = true;
		}
		if (unknown)
			warnx("Warning: Unknown sysctl name '%s'", name);
		else if (!S_ISDIR(st.st_mode) && (st.st_mode & 0222) == 0)
			warnx("Warning: Read-only sysctl name '%s'", name);
	} catch (const std::bad_alloc &) {
		errno = ENOMEM;
		err(1, "realloc()");
	}
}
