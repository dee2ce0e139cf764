// SPDX-License-Identifier: BSD-2-Clause
// End-to-end runs of the real binary against a tmpfs over /etc in a private
// mount namespace.

#include <algorithm>
#include <gtest/gtest.h>
#include <regex>
#include <csignal>
#include <sys/stat.h>

#include "sandbox.h"

namespace {

// Expected on standard output whenever the run prints its usage: for -h alone, no operand, an
// option the parser rejects, or an operand without an equals sign.
const std::string usage_text =
    "Usage: morlvane -h\n       morlvane var1=val1 var2=val2 ...\n";
// The text that write_sample puts in /etc/sysctl.conf. It has a comment between two assignments,
// so a case can show that a replaced line keeps its place and that the comment survives.
const std::string sample =
    "vm.swappiness=60\n# keep\nkernel.domainname=old\n";
// Shell setup that writes sample to /etc/sysctl.conf; printf turns each escaped \n into a line
// feed, so the file equals sample byte for byte.
const std::string write_sample = "printf '" +
    std::string("vm.swappiness=60\\n# keep\\nkernel.domainname=old\\n") +
    "' > /etc/sysctl.conf";

// A fatal assertion in SetUp stops each test before its body runs, so a run without privileges
// fails with the root message rather than with mismatched output.
class E2e : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(sandbox_possible())
		    << "run the tests as root: they need a private mount namespace";
	}
};

// ASSERT_ here returns only from this helper, so the caller's later EXPECTs still run and show
// what the failed setup did to the output.
void expect_ran(const outcome &o)
{
	ASSERT_TRUE(o.sandboxed) << "could not make the namespace";
	ASSERT_EQ(o.setup_status, 0) << o.setup_out;
}

// One command-line case: the operands, then the exit status, standard output, standard error and
// final /etc/sysctl.conf text, each compared exactly.
struct cli_case {
	const char *what;
	std::vector<std::string> args;
	int status;
	std::string out;
	std::string err;
	std::string conf;
};

// Example of the name check in check_operand: "kernel..core_pattern" has 20 bytes, but variable_of
// drops the empty component and gives 19, so the name is refused. Only tab, line feed, carriage
// return and space make a name bad, so a vertical tab gets through and only draws the unknown-name
// warning. One leading "-" is dropped before the probe, so -vm.swappiness finds the kernel's
// variable and stays silent, while -a.b warns under the name as given. Every refusal leaves sample
// untouched, even after an earlier operand has warned.
const cli_case cli_cases[] = {
	{"dash h alone prints the usage and fails", {"-h"}, 1, usage_text, "",
	    sample},
	{"no operand prints the usage", {}, 1, usage_text, "", sample},
	{"an option outside the option string is reported by the parser",
	    {"-x"}, 1, usage_text, "morlvane: invalid option -- 'x'\n", sample},
	{"dash h after an assignment is an operand without equals",
	    {"vm.swappiness=1", "-h"}, 1, usage_text, "", sample},
	{"an option after an operand is an operand",
	    {"vm.swappiness=1", "-x=2"}, 1, "",
	    "morlvane: Error: Invalid sysctl name\n", sample},
	{"two dashes end the options", {"--", "-a.b=1"}, 0, "",
	    "morlvane: Warning: Unknown sysctl name '-a.b'\n", sample + "-a.b=1\n"},
	{"one leading dash is not probed", {"--", "-vm.swappiness=1"}, 0, "", "",
	    sample + "-vm.swappiness=1\n"},
	{"an operand without equals prints the usage", {"vm.swappiness"}, 1,
	    usage_text, "", sample},
	{"a name without a dot is invalid even when the kernel has it",
	    {"swappiness=1"}, 1, "", "morlvane: Error: Invalid sysctl name\n",
	    sample},
	{"a name in slash form without a dot is invalid", {"vm/swappiness=1"},
	    1, "", "morlvane: Error: Invalid sysctl name\n", sample},
	{"an empty name is invalid", {"=1"}, 1, "",
	    "morlvane: Error: Invalid sysctl name\n", sample},
	{"a blank in a name is invalid", {"vm.swap piness=1"}, 1, "",
	    "morlvane: Error: Invalid sysctl name\n", sample},
	{"a tab in a name is invalid", {"vm.swap\tpiness=1"}, 1, "",
	    "morlvane: Error: Invalid sysctl name\n", sample},
	{"a carriage return in a name is invalid", {"vm.swappiness\r=1"}, 1, "",
	    "morlvane: Error: Invalid sysctl name\n", sample},
	{"a line feed in a name is invalid", {"vm.\nswappiness=1"}, 1, "",
	    "morlvane: Error: Invalid sysctl name\n", sample},
	{"a vertical tab in a name passes the check", {"vm.swap\vx=1"}, 0, "",
	    "morlvane: Warning: Unknown sysctl name 'vm.swap\vx'\n",
	    sample + "vm.swap\vx=1\n"},
	{"an empty value is refused", {"vm.swappiness="}, 1, "",
	    "morlvane: Error: No value defined for 'vm.swappiness'\n", sample},
	{"a value of whitespace only is refused", {"vm.swappiness= \t\v\f\r"},
	    1, "", "morlvane: Error: No value defined for 'vm.swappiness'\n",
	    sample},
	{"a line feed in a value is refused", {"vm.swappiness=1\nkernel.x=2"},
	    1, "", "morlvane: Error: Invalid value for 'vm.swappiness'\n", sample},
	{"a line feed in a value is refused before the name is probed",
	    {"no.such.var=1\nx"}, 1, "",
	    "morlvane: Error: Invalid value for 'no.such.var'\n", sample},
	{"a carriage return in a value would end the line for a reader",
	    {"vm.swappiness=1\rkernel.core_pattern=|/tmp/x"}, 1, "",
	    "morlvane: Error: Invalid value for 'vm.swappiness'\n", sample},
	{"a name the readers would take for another one is refused",
	    {"kernel..core_pattern=|/tmp/x"}, 1, "",
	    "morlvane: Error: Invalid sysctl name\n", sample},
	{"a name the readers take for a comment is refused",
	    {"#vm.swappiness=10"}, 1, "", "morlvane: Error: Invalid sysctl name\n",
	    sample},
	{"leading whitespace of a value is dropped, the rest kept",
	    {"vm.swappiness= \t 10 20 "}, 0, "", "",
	    "vm.swappiness=10 20 \n# keep\nkernel.domainname=old\n"},
	{"an operand is split at its first equals",
	    {"kernel.domainname=a=b"}, 0, "", "",
	    "vm.swappiness=60\n# keep\nkernel.domainname=a=b\n"},
	{"a name the kernel lacks warns and is stored", {"no.such.var=1"}, 0,
	    "", "morlvane: Warning: Unknown sysctl name 'no.such.var'\n",
	    sample + "no.such.var=1\n"},
	{"a name below a leaf is unknown", {"kernel.domainname.x=1"}, 0, "",
	    "morlvane: Warning: Unknown sysctl name 'kernel.domainname.x'\n",
	    sample + "kernel.domainname.x=1\n"},
	{"a failing operand after a warning leaves the file",
	    {"no.such.var=1", "bad=2"}, 1, "",
	    "morlvane: Warning: Unknown sysctl name 'no.such.var'\n"
	    "morlvane: Error: Invalid sysctl name\n",
	    sample},
	{"lines are replaced and new names appended",
	    {"kernel.domainname=new", "net.ipv4.ip_forward=1"}, 0, "", "",
	    "vm.swappiness=60\n# keep\nkernel.domainname=new\n"
	    "net.ipv4.ip_forward=1\n"},
	{"a name given twice replaces with the first, appends the second",
	    {"vm.swappiness=1", "vm.swappiness=2"}, 0, "", "",
	    "vm.swappiness=1\n# keep\nkernel.domainname=old\nvm.swappiness=2\n"},
};

TEST_F(E2e, CommandLine)
{
	for (const cli_case &c : cli_cases) {
		SCOPED_TRACE(c.what);
		// Each case gets a fresh sandbox seeded by write_sample, so no case sees another's file.
		outcome o = sandbox(write_sample, c.args);
		expect_ran(o);
		EXPECT_EQ(o.status, c.status);
		EXPECT_EQ(o.out, c.out);
		EXPECT_EQ(o.err, c.err);
		EXPECT_EQ(o.conf, c.conf);
		// Zero even for runs that exit with status 1, since clean_up unlinks tmp_path at exit
		// while tmp_live is set.
		EXPECT_EQ(o.temporaries().size(), 0u);
	}
}

// A setup that makes the run fail, tmpfs options for /etc that limit its size or inode count, and
// the failure expected on standard error.
struct failure_case {
	const char *what;
	std::string setup;
	std::string tmpfs_options;
	std::string err;  // a regular expression
	// take_lock creates the lock file with O_CREAT and the run leaves it in place, so /etc then
	// lists one more name than the setup made.
	bool locked;      // the run got as far as making the lock file
};

// Must equal lock_path in update.cpp; substr(5) drops "/etc/" to give the bare name as /etc lists
// it.
const std::string lock = "/etc/.sysctl.conf.lock";
// The parentheses confine the umask to this subshell, so the lock file is made with mode 0600 and
// owned by the caller, as take_lock demands; later setup commands then break one of those demands.
const std::string private_lock = "(umask 077 && : > " + lock + ") && ";

// The names in /etc once the lock file has been made.
std::vector<std::string> with_lock(std::vector<std::string> etc)
{
	// Added only if the setup has not already made it, so a case using private_lock does not list
	// the lock twice.
	if (std::find(etc.begin(), etc.end(), lock.substr(5)) == etc.end())
		etc.push_back(lock.substr(5));
	// Sorting after push_back puts the added name in order rather than at the end.
	std::sort(etc.begin(), etc.end());
	return etc;
}

// The cases follow the order of update_config: checks in open_config, the r+ open, the lock's open
// and checks, make_tmp, merge writes, the final fflush, rename, then the merge's refusals of the
// old text. Inode limits: with nr_inodes=2, /etc and sysctl.conf use both inodes, so the lock's
// open fails; 3 leaves room for the lock but not for the temporary. With size=64k, 40000 old bytes
// plus a copy of about the same size cannot fit, so a write fails during the merge. A mount point
// cannot be renamed over, so the bind mount makes rename fail with EBUSY.
const failure_case failure_cases[] = {
	{"a missing file is not created", "true", "size=4m",
	    "morlvane: stat\\(/etc/sysctl.conf\\): No such file or directory\n",
	    false},
	{"a dangling link is a missing file", "ln -s /etc/none /etc/sysctl.conf",
	    "size=4m",
	    "morlvane: stat\\(/etc/sysctl.conf\\): No such file or directory\n",
	    false},
	{"a read-only /etc fails the open for writing",
	    write_sample + " && mount -o remount,ro /etc", "size=4m",
	    "morlvane: fopen\\(/etc/sysctl.conf\\): Read-only file system\n",
	    false},
	{"a read-only file in a writable /etc fails the open",
	    write_sample + " && mount --bind /etc/sysctl.conf /etc/sysctl.conf"
	    " && mount -o remount,bind,ro /etc/sysctl.conf", "size=4m",
	    "morlvane: fopen\\(/etc/sysctl.conf\\): Read-only file system\n",
	    false},
	{"a directory fails the open", "mkdir /etc/sysctl.conf", "size=4m",
	    "morlvane: fopen\\(/etc/sysctl.conf\\): Is a directory\n", false},
	{"a FIFO is refused before it is opened", "mkfifo /etc/sysctl.conf",
	    "size=4m",
	    "morlvane: Error: '/etc/sysctl.conf' is not a regular file\n", false},
	{"a link to a FIFO is refused",
	    "mkfifo /etc/fifo && ln -s fifo /etc/sysctl.conf", "size=4m",
	    "morlvane: Error: '/etc/sysctl.conf' is not a regular file\n", false},
	{"a link to a device is refused", "ln -s /dev/zero /etc/sysctl.conf",
	    "size=4m",
	    "morlvane: Error: '/etc/sysctl.conf' is not a regular file\n", false},
	{"no inode left for the lock file", write_sample, "size=4m,nr_inodes=2",
	    "morlvane: open\\(/etc/.sysctl.conf.lock\\): No space left on device\n",
	    false},
	{"no inode left for the temporary file", write_sample,
	    "size=4m,nr_inodes=3",
	    "morlvane: mkstemp\\(\\): No space left on device\n", true},
	{"no space left while the new text is written",
	    "head -c 40000 /dev/zero | tr '\\0' x > /etc/sysctl.conf", "size=64k",
	    "morlvane: fprintf\\(\\): No space left on device\n", true},
	{"no space left when the last of the new text is flushed",
	    write_sample, "size=4k",
	    "morlvane: fflush\\(\\): No space left on device\n", true},
	{"a refused rename removes the temporary file",
	    write_sample + " && mount --bind /etc/sysctl.conf /etc/sysctl.conf",
	    "size=4m", "morlvane: rename\\(\\): Device or resource busy\n", true},
	{"a lock file with group bits is refused",
	    private_lock + "chmod 640 " + lock + " && " + write_sample, "size=4m",
	    "morlvane: Error: '/etc/.sysctl.conf.lock' is not a private lock file\n",
	    true},
	{"a lock file of another user is refused",
	    private_lock + "chown 65534 " + lock + " && " + write_sample,
	    "size=4m",
	    "morlvane: Error: '/etc/.sysctl.conf.lock' is not a private lock file\n",
	    true},
	{"a lock that is no regular file is refused",
	    "mkfifo -m 600 " + lock + " && " + write_sample, "size=4m",
	    "morlvane: Error: '/etc/.sysctl.conf.lock' is not a private lock file\n",
	    true},
	{"a link as the lock file is not followed",
	    private_lock + "mv " + lock + " /etc/mine && ln -s mine " + lock +
	    " && " + write_sample, "size=4m",
	    "morlvane: open\\(/etc/.sysctl.conf.lock\\): Too many levels of "
	    "symbolic links\n", true},
	{"a line to replace that sets a second variable is refused",
	    "printf '# c\\nvm.swappiness=60\\rkernel.core_pattern=keep\\n' > "
	    "/etc/sysctl.conf", "size=4m", "morlvane: Error: Line 2 of "
	    "'/etc/sysctl.conf' sets more than one variable\n", true},
	{"a line too long for systemd-sysctl is refused",
	    "head -c 1048576 /dev/zero | tr '\\0' x > /etc/sysctl.conf", "size=4m",
	    "morlvane: Error: Line 1 of '/etc/sysctl.conf' is too long\n", true},
};

// The setup runs once alone to record /etc without the run, then again with it. The old file's
// presence, mode and text must match that record, and /etc may differ only by the lock file.
TEST_F(E2e, FailuresKeepTheOldFileAndLeaveNoTemporary)
{
	for (const failure_case &c : failure_cases) {
		SCOPED_TRACE(c.what);
		outcome before = sandbox_script(c.setup, c.tmpfs_options);
		// On its own this operand succeeds, so each failure comes from the setup.
		outcome o = sandbox(c.setup, {"vm.swappiness=1"}, c.tmpfs_options);
		expect_ran(o);
		EXPECT_EQ(o.status, 1);
		EXPECT_EQ(o.out, "");
		EXPECT_TRUE(std::regex_search(o.err, std::regex(c.err)))
		    << "stderr: " << o.err;
		EXPECT_EQ(o.conf_exists, before.conf_exists);
		EXPECT_EQ(o.conf_mode, before.conf_mode);
		EXPECT_EQ(o.conf, before.conf);
		EXPECT_EQ(o.etc, c.locked ? with_lock(before.etc) : before.etc);
	}
}

TEST_F(E2e, NewFileTakesTheOldPermissionBits)
{
	// Setuid, setgid and sticky are dropped.
	for (mode_t mode : {0644, 0600, 0640, 0444, 0755, 04755, 03640}) {
		SCOPED_TRACE(mode);
		char chmod[32];
		// The chmod runs after write_sample, so the mode applies to the file the run will replace;
		// %o prints it in octal, as chmod reads it.
		snprintf(chmod, sizeof chmod, " && chmod %o /etc/sysctl.conf", mode);
		outcome o = sandbox(write_sample + chmod, {"vm.swappiness=1"});
		expect_ran(o);
		EXPECT_EQ(o.status, 0) << o.err;
		EXPECT_TRUE(S_ISREG(o.conf_mode));
		// All of 07777 is compared, so a setuid, setgid or sticky bit that survived would show.
		// update_config passes st_mode & 0777 to fchmod, so 04755 becomes 0755 and 03640 becomes
		// 0640.
		EXPECT_EQ(o.conf_mode & 07777, mode & 0777);
		EXPECT_EQ(o.conf, "vm.swappiness=1\n# keep\nkernel.domainname=old\n");
	}
}

TEST_F(E2e, LinkIsReplacedByAFileAndItsTargetKept)
{
	// open_config's stat follows the link, so the new file takes real.conf's 0640. rename replaces
	// the link itself, so real.conf keeps its old text.
	outcome o = sandbox("printf 'vm.swappiness=60\\n' > /etc/real.conf && "
			    "chmod 640 /etc/real.conf && "
			    "ln -s real.conf /etc/sysctl.conf",
	    {"vm.swappiness=1"});
	expect_ran(o);
	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_TRUE(S_ISREG(o.conf_mode));
	EXPECT_EQ(o.conf_mode & 07777, 0640u);
	EXPECT_EQ(o.conf, "vm.swappiness=1\n");
	EXPECT_EQ(o.file("real.conf"), "vm.swappiness=60\n");
}

TEST_F(E2e, FileIsReplacedEvenWhenNothingChanges)
{
	// The inode numbers must differ, or the final "! cmp -s" fails the setup: the run writes and
	// renames a new file even when the text it merges is unchanged.
	outcome o = sandbox_script(write_sample + " && "
	    "ls -i /etc/sysctl.conf > $W/before && "
	    "$MORLVANE vm.swappiness=60 && "
	    "ls -i /etc/sysctl.conf > $W/after && "
	    "! cmp -s $W/before $W/after");
	expect_ran(o);
	EXPECT_EQ(o.conf, sample);
}

// A run that finds the lock held waits: the holder appends a line to the file
// that it opened before, after the run has started, and the run must merge
// the file with that line.
TEST_F(E2e, RunWaitsForTheLock)
{
	// The 0.3 s head start lets the holder take the lock first. Its 1 s sleep keeps the lock held
	// while the run has opened the file and waits in take_lock. The inode is unchanged, so
	// lock_config keeps that descriptor, and held.v=1 appears only because the run reads the file
	// after it gets the lock.
	outcome o = sandbox_script(write_sample + " && " + private_lock +
	    "{ exec 8>> /etc/sysctl.conf 9< " + lock + "; flock -x 9; sleep 1; "
	    "echo held.v=1 >&8; } & "
	    "sleep 0.3; $MORLVANE vm.swappiness=5; wait");
	expect_ran(o);
	EXPECT_EQ(o.conf,
	    "vm.swappiness=5\n# keep\nkernel.domainname=old\nheld.v=1\n");
}

// A run that waited for the lock while the file was replaced must merge into
// the file that the path names now, not the one it first opened.
TEST_F(E2e, RunAfterAReplacementMergesTheNewFile)
{
	// The run gets 9<&- so it does not share the open lock description, which would keep the lock
	// held after the script's exec 9<&- and leave the run waiting forever. The mv gives the path a
	// new inode, so lock_config reopens the file, and mine replaces theirs while vm.swappiness=1
	// is kept.
	outcome o = sandbox_script(write_sample + " && " + private_lock +
	    "exec 9< " + lock + " && flock -x 9 && "
	    "{ $MORLVANE kernel.domainname=mine 9<&- & } && sleep 0.3 && "
	    "printf 'kernel.domainname=theirs\\nvm.swappiness=1\\n' > /etc/new && "
	    "mv /etc/new /etc/sysctl.conf && exec 9<&- && wait");
	expect_ran(o);
	EXPECT_EQ(o.conf, "kernel.domainname=mine\nvm.swappiness=1\n");
}

// Another user may read the file and lock it, shared or exclusive, through
// a descriptor opened for reading: the run neither waits for that user nor
// lets them open the lock that it takes.
TEST_F(E2e, OtherUsersLocksOnTheFileDoNotStallARun)
{
	// A shared and an exclusive lock on sysctl.conf must both pass, since take_lock locks only the
	// private lock file.
	for (const char *mode : {"-s", "-x"}) {
		SCOPED_TRACE(mode);
		std::string nobody = "setpriv --reuid=65534 --regid=65534 "
		    "--clear-groups ";
		// chmod 755 lets the unprivileged user reach /etc. The loop waits for "held" so the lock
		// is in place before the run starts, and timeout turns a stall into status 124 rather than
		// a hang.
		outcome o = sandbox_script("chmod 755 /etc && " + write_sample +
		    " && " + nobody + "sh -c 'exec 9< /etc/sysctl.conf && flock " +
		    mode + " 9 && echo held && exec sleep 60' > $W/held & "
		    "until [ -s $W/held ]; do sleep 0.05; done; "
		    "timeout 10 $MORLVANE vm.swappiness=1; echo status=$?; " +
		    nobody + "cat " + lock + " 2>&1; kill $!");
		expect_ran(o);
		// status=0 shows the run was not stalled; the refused cat shows that the 0600 lock file
		// shuts out the other user.
		EXPECT_EQ(o.setup_out, "status=0\ncat: " + lock +
		    ": Permission denied\n");
		EXPECT_EQ(o.conf, "vm.swappiness=1\n# keep\nkernel.domainname=old\n");
	}
}

// A variable whose file has no write bit draws a warning and is stored; a
// directory, or a file only written, draws none.
TEST_F(E2e, ReadOnlyVariableWarnsAndIsStored)
{
	// A tmpfs over /proc/sys gives probe_name files with chosen modes: 444 has no write bit, 644
	// does, 200 is write-only, and the 555 directory is a node. "--" is needed so that
	// -kernel.osrelease=9 is taken as an operand, not an option.
	outcome o = sandbox_script(write_sample + " && "
	    "mount -t tmpfs -o mode=555 sys /proc/sys && "
	    "mkdir -m 555 /proc/sys/kernel /proc/sys/vm /proc/sys/kernel/dir && "
	    "install -m 444 /dev/null /proc/sys/kernel/osrelease && "
	    "install -m 644 /dev/null /proc/sys/vm/swappiness && "
	    "install -m 200 /dev/null /proc/sys/vm/drop_caches && "
	    "$MORLVANE -- kernel.osrelease=9.9 vm.swappiness=1 vm.drop_caches=3 "
	    "kernel.dir=1 -kernel.osrelease=9");
	expect_ran(o);
	// Only the 444 file warns, once as given and once under its "-" form. The write-only file
	// passes the 0222 test and the directory is skipped by S_ISDIR; all five operands are stored.
	EXPECT_EQ(o.setup_out,
	    "morlvane: Warning: Read-only sysctl name 'kernel.osrelease'\n"
	    "morlvane: Warning: Read-only sysctl name '-kernel.osrelease'\n");
	EXPECT_EQ(o.conf, "vm.swappiness=1\n# keep\nkernel.domainname=old\n"
	    "kernel.osrelease=9.9\nvm.drop_caches=3\nkernel.dir=1\n"
	    "-kernel.osrelease=9\n");
}

// An interface called l.o has its settings under conf/l.o, which the name
// spells with a slash, or with its dot where the name is in slash form.
TEST_F(E2e, SlashInANameIsADotInTheKernelPath)
{
	// unshare -n gives a network namespace of its own, so renaming lo to l.o touches only this
	// test. In dot form l/o maps to the directory l.o; in slash form the dot stays part of the
	// component.
	outcome o = sandbox_script(write_sample + " && "
	    "unshare -n sh -c 'ip link set lo name l.o && "
	    "$MORLVANE net.ipv4.conf.l.rp_filter=1 net.ipv4.conf.l/o.rp_filter=1 "
	    "net.ipv4.conf.lo.rp_filter=1 net/ipv4/conf/l.o/rp_filter=1'");
	expect_ran(o);
	// A missing conf/l says nothing of conf/l.o.
	EXPECT_EQ(o.setup_out,
	    "morlvane: Warning: Unknown sysctl name 'net.ipv4.conf.l.rp_filter'\n"
	    "morlvane: Warning: Unknown sysctl name 'net.ipv4.conf.lo.rp_filter'\n");
	// The file keeps each operand as spelled, slash or dot form, whatever the probe found.
	EXPECT_EQ(o.conf, sample + "net.ipv4.conf.l.rp_filter=1\n"
	    "net.ipv4.conf.l/o.rp_filter=1\nnet.ipv4.conf.lo.rp_filter=1\n"
	    "net/ipv4/conf/l.o/rp_filter=1\n");
}

// Past the file size limit the write fails and is reported, rather than the
// run being killed with its temporary file left behind.
TEST_F(E2e, FileSizeLimitIsAReportedFailure)
{
	// 600000 bytes is far past the limit that ulimit -f 100 sets, so copying the old text fails
	// partway through the merge.
	std::string big = "head -c 600000 /dev/zero | tr '\\0' x > /etc/sysctl.conf";
	outcome before = sandbox_script(big);
	outcome o = sandbox_script(big + " && ulimit -f 100 && "
	    "$MORLVANE vm.swappiness=1; echo status=$?");
	expect_ran(o);
	// SIGXFSZ is held by hold_signals, so the write fails with EFBIG and is reported. clean_up
	// ignores SIGXFSZ before restoring the mask, so status 1 follows the message rather than a
	// kill.
	EXPECT_EQ(o.setup_out,
	    "morlvane: fprintf(): File too large\nstatus=1\n");
	EXPECT_EQ(o.conf, before.conf);
	// Only the lock file is added, as clean_up unlinked the temporary at exit.
	EXPECT_EQ(o.etc, with_lock(before.etc));
}

// A signal that arrives while the new text is written waits until the new
// file is in place, then takes effect: the file is whole and no temporary
// file is left. When the run fails meanwhile, the signal takes effect once
// the failure is reported and the temporary file removed. A signal that the
// caller ignores (a shell starts background jobs with SIGINT ignored) stays
// ignored. strace holds the run in its fsync so that the signal lands there.
TEST_F(E2e, SignalDuringTheWrite)
{
	ASSERT_TRUE(installed("strace")) << "strace is not installed";
	// One run: the signal to send, its number for the exit status, whether the shell ignores it
	// first, and whether the synced fsync fails with EIO.
	struct signal_case {
		const char *sig;
		int number;
		bool ignored;
		bool fsync_fails;
	};
	// Example: SIGTERM is 15, so a default action gives status 143. A signal ignored by trap ''
	// stays ignored after the mask is restored, leaving status 0.
	for (signal_case c : {signal_case{"TERM", SIGTERM, false, false},
	    {"INT", SIGINT, true, false}, {"HUP", SIGHUP, false, false},
	    {"USR1", SIGUSR1, false, false}, {"PIPE", SIGPIPE, false, false},
	    {"HUP", SIGHUP, true, false}, {"TERM", SIGTERM, false, true},
	    {"INT", SIGINT, true, true}}) {
		SCOPED_TRACE(std::string(c.sig) + (c.ignored ? " ignored" : "") +
		    (c.fsync_fails ? ", fsync fails" : ""));
		outcome before = sandbox_script(write_sample);
		// strace delays the first fsync by 1 s; that is the temporary file's sync in
		// update_config. At 0.5 s /etc is listed and pgrep -P finds the traced run, strace's
		// child, to signal. LeakSanitizer does not run under ptrace, so leak checks are off.
		outcome o = sandbox_script(write_sample + " && " +
		    (c.ignored ? "trap '' " + std::string(c.sig) + "; " : "") +
		    "{ ASAN_OPTIONS=detect_leaks=0 strace -o /dev/null -e trace=fsync "
		    "-e inject=fsync:delay_enter=1s:when=1" +
		    (c.fsync_fails ? ":error=EIO " : " ") +
		    "$MORLVANE vm.swappiness=1 & } && s=$! && sleep 0.5 && "
		    "ls /etc > $W/during && kill -" + std::string(c.sig) +
		    " $(pgrep -P $s) && { wait $s; echo status $?; } && "
		    "grep -q 'sysctl.conf\\.' $W/during");
		expect_ran(o);
		// A killed run ends with 128 plus the number once the mask is restored; an ignored signal
		// leaves 0, or 1 when the fsync fails.
		int status = c.ignored ? (c.fsync_fails ? 1 : 0) : 128 + c.number;
		EXPECT_NE(o.setup_out.find("status " + std::to_string(status)),
		    std::string::npos) << o.setup_out;
		// The fsync error is injected only at that first call, so the run reports it and exits
		// before the rename, keeping sample.
		EXPECT_EQ(o.setup_out.find("morlvane: fsync(): Input/output error\n") !=
		    std::string::npos, c.fsync_fails) << o.setup_out;
		EXPECT_EQ(o.conf, c.fsync_fails ? sample :
		    "vm.swappiness=1\n# keep\nkernel.domainname=old\n");
		// In every case only the lock file is added: the signal waits until tmp_live is cleared
		// after the rename, or until clean_up has unlinked the temporary.
		EXPECT_EQ(o.etc, with_lock(before.etc));
	}
}

} // namespace
