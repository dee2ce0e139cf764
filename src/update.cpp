// SPDX-License-Identifier: BSD-2-Clause
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <err.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "morlvane.h"

static const char conf_path[] = "/etc/sysctl.conf";
static const char conf_dir[] = "/etc";
static const char lock_path[] = "/etc/.sysctl.conf.lock";
static char tmp_path[] = "/etc/sysctl.conf.XXXX";

// Set while tmp_path names a file of ours that has not yet been renamed.
static bool tmp_live;
// The signal mask of the caller, restored once the new file is in place.
static sigset_t caller_mask;

// Run on every exit: removes the temporary file if it is still ours, then,
// once a failure's message is out, lets held signals take effect, but for the
// SIGXFSZ of a write past the file size limit, reported as a failure already.
static void clean_up()
{
	if (tmp_live)
		unlink(tmp_path);
	fflush(stderr);
	signal(SIGXFSZ, SIG_IGN);
	sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
}

// Holds back every signal that no fault raises until the new file is in
// place: one that ended the run while the temporary file exists would leave it
// behind, and one between the rename and the clearing of tmp_live would remove
// a name another run may have taken. Held, SIGXFSZ makes a write past the
// file size limit a reported failure. Keeps the caller's mask in caller_mask.
static void hold_signals()
{
	sigset_t held;
	sigfillset(&held);
	for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
		sigdelset(&held, sig);
	sigprocmask(SIG_BLOCK, &held, &caller_mask);
}

static void refuse_special(mode_t mode)
{
	if (!S_ISREG(mode) && !S_ISDIR(mode))
		errx(1, "Error: '%s' is not a regular file", conf_path);
}

// Opens the configuration file for reading and writing, so that a file the
// caller may not replace is refused before anything in /etc changes.
static FILE *open_config()
{
	struct stat st;
	if (stat(conf_path, &st) == -1)
		err(1, "stat(%s)", conf_path);
	refuse_special(st.st_mode);
	FILE *in = fopen(conf_path, "r+");
	if (in == nullptr)
		err(1, "fopen(%s)", conf_path);
	return in;
}

// Takes the exclusive lock that serializes runs, waiting for any holder, on a
// file that only the caller can open: the configuration file, which every
// user may read, could be locked by anyone to stall every run.
static void take_lock()
{
	int fd = open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
	    0600);
	if (fd == -1)
		err(1, "open(%s)", lock_path);
	struct stat st;
	if (fstat(fd, &st) == -1)
		err(1, "fstat()");
	if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
	    (st.st_mode & 077) != 0)
		errx(1, "Error: '%s' is not a private lock file", lock_path);
	if (flock(fd, LOCK_EX) == -1)
		err(1, "flock()");
}

// Opens the configuration file and takes the lock. The file is only good if
// the path still names it once the lock is held: a holder may have renamed a
// new file over it, whose update merging the old one would lose. Stores the
// opened file's status in st.
static FILE *lock_config(struct stat *st)
{
	FILE *in = open_config();
	take_lock();
	for (;;) {
		if (fstat(fileno(in), st) == -1)
			err(1, "fstat()");
		refuse_special(st->st_mode);
		struct stat now;
		if (stat(conf_path, &now) == 0 && now.st_dev == st->st_dev &&
		    now.st_ino == st->st_ino)
			return in;
		fclose(in);
		in = open_config();
	}
}

// Draws the four characters that end tmp_path.
static void draw_name()
{
	static const char chars[] =
	    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
	unsigned char r[4];
	if (getentropy(r, sizeof r) == -1) {
		// Else the clock, the process and the try give names that differ.
		static unsigned long tries;
		struct timespec ts;
		clock_gettime(CLOCK_REALTIME, &ts);
		unsigned long v = (static_cast<unsigned long>(ts.tv_nsec) ^
		    static_cast<unsigned long>(getpid()) << 30 ^ ++tries << 50) *
		    0x9e3779b97f4a7c15u;
		for (int i = 0; i < 4; i++)
			r[i] = static_cast<unsigned char>(v >> (40 + 6 * i));
	}
	char *x = tmp_path + sizeof tmp_path - 5;
	for (int i = 0; i < 4; i++)
		x[i] = chars[r[i] % (sizeof chars - 1)];
}

// Creates tmp_path, new and owner-only, with four random letters or digits
// to end it; ends the process when no free name turns up in 100 tries.
static int make_tmp()
{
	for (int tries = 0; tries < 100; tries++) {
		draw_name();
		int fd = open(tmp_path, O_RDWR | O_CREAT | O_EXCL, 0600);
		if (fd != -1) {
			tmp_live = true;
			return fd;
		}
		if (errno != EEXIST)
			break;
	}
	err(1, "mkstemp()");
}

// Makes the rename durable: until the directory is synced a power cut can
// bring the old file back. A file system that has shut down (xfs) can answer
// the sync with success though nothing was written, but then refuses the
// directory's status, so a sync counts only once that status is given.
static void sync_dir()
{
	struct stat st;
	int fd = open(conf_dir, O_RDONLY);
	if (fd == -1 || fsync(fd) == -1 || fstat(fd, &st) == -1)
		err(1, "fsync(%s)", conf_dir);
}

// Replaces the configuration file with the merge of its text and list, under
// an exclusive lock, through a synced temporary file beside it with the old
// file's permission bits, and one rename. Returns once the new file is in
// place and durable; a failure ends the process with the old file untouched
// and no temporary file left. Signals wait while the temporary file exists.
void update_config(std::vector<assignment> &list)
{
	struct stat st;
	FILE *in = lock_config(&st);

	hold_signals();
	atexit(clean_up);
	int fd = make_tmp();
	FILE *out = fdopen(fd, "w");
	if (out == nullptr)
		err(1, "fdopen()");
	// A large file goes out in few writes, of a buffer small beside the text
	// so that a failed write shows in the merge, not in the final flush.
	static char outbuf[1 << 18];
	size_t size = std::min<size_t>(st.st_size / 16, sizeof outbuf);
	if (size > BUFSIZ)
		setvbuf(out, outbuf, _IOFBF, size);
	merge_config(in, out, list);
	if (fflush(out) == EOF)
		err(1, "fflush()");
	// Only the permission bits: the caller, who owns the new file, would own
	// a setuid or setgid file otherwise. Before the sync, to make it durable.
	if (fchmod(fileno(out), st.st_mode & 0777) == -1)
		err(1, "chmod(%s, %u)", tmp_path, static_cast<unsigned>(st.st_mode));
	if (fsync(fileno(out)) == -1)
		err(1, "fsync()");
	if (fclose(out) == EOF)
		err(1, "fclose()");

	if (rename(tmp_path, conf_path) == -1) {
		warn("rename()");
		exit(1);
	}
	tmp_live = false;
	sync_dir();
	// A signal that arrived meanwhile takes effect now.
	sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
}
