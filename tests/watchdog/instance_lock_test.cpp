// The three programs' single-instance locks against another local user, run in a PID and mount namespace
// of their own with a private /run, as root (what the programs run as under systemd).

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/process.h"
#include "test_util.h"

namespace {

// $1 program folder root; then name, binary and lock name of each program.
const char* kScript = R"SH(
work=$1; shift
unset ZVMG_LOCK_DIR
mount -t tmpfs -o mode=0755 zvmgtest /run || { echo "no tmpfs"; exit 90; }
mkdir -m 1777 /run/lock
live() { [ -d /proc/$1 ] && ! grep -q '^State:.Z' /proc/$1/status; }
held() { [ -e "$1" ] && ! flock -n "$1" true; }
# User nobody holds every lock file in the world-writable folder the programs once used.
for lock in $3 $6 $9; do
  setpriv --reuid=65534 --regid=65534 --clear-groups flock -n /run/lock/$lock.lock sleep 600 &
  i=0; until held /run/lock/$lock.lock; do i=$((i+1)); [ $i -gt 1000 ] && exit 91; sleep 0.01; done
done
while [ $# -ge 3 ]; do
  name=$1 bin=$2 lock=$3; shift 3
  mkdir -p "$work/$name" && cp "$bin" "$work/$name/$name"
  "$work/$name/$name" >"$work/$name.out" 2>&1 & pid=$!
  i=0
  until held /run/zvmg/$lock.lock; do
    live $pid || break
    i=$((i+1)); [ $i -gt 1000 ] && break
    sleep 0.02
  done
  if held /run/zvmg/$lock.lock; then echo "$name holds its lock"; else echo "$name: $(cat "$work/$name.out")"; fi
  kill -9 $pid; wait $pid 2>/dev/null
  last="$work/$name/$name" lastlock=$lock
done
echo "folder $(stat -c '%a %U' /run/zvmg)"
# A lock file another user made in the folder is refused, loudly and with exit code 1.
rm -f /run/zvmg/$lastlock.lock && touch /run/zvmg/$lastlock.lock && chown 65534 /run/zvmg/$lastlock.lock
"$last" >"$work/last.out" 2>&1; echo "exit $?: $(cat "$work/last.out")"
)SH";

TEST(InstanceLockNamespace, AnotherUserHoldingTheOldLockFilesStopsNoProgram) {
    // Mounting a tmpfs on /run, taking user nobody's identity and making namespaces all need root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root, as the programs have under systemd";
    // A trial unshare that runs true tells whether this system allows new PID and mount
    // namespaces; without them the test is skipped instead of failing.
    platform::Child probe = platform::spawn({"unshare", "--pid", "--fork", "--mount-proc", "true"},
                                            {.quiet = true, .logFailure = false});
    if (probe.pid <= 0 || platform::waitChild(probe) != 0) GTEST_SKIP() << "no PID and mount namespaces";

    // The script copies each binary into its own folder under this directory and keeps each
    // program's output beside it.
    testutil::TempDir work;
    std::string out;
    // The script runs as PID 1 of a new PID namespace with its own /proc and mounts, so the tmpfs
    // on /run stays private; --kill-child ends everything if the test dies. After "sh" as $0, it
    // gets the work folder, then a name, binary and lock name for each program.
    platform::Child c = platform::spawn({"unshare",
                                         "--pid",
                                         "--fork",
                                         "--mount-proc",
                                         "--kill-child",
                                         "--",
                                         "/bin/sh",
                                         "-c",
                                         kScript,
                                         "sh",
                                         work.path(),
                                         "ZvorMG",
                                         ZVMG_BINARY,
                                         "ZvorMediaGatewayProcMutex",
                                         "ZvmgOssServer",
                                         ZVMG_OSS_BINARY,
                                         "ZvmgOssServerProcMutex",
                                         "ZvorMGDaemon",
                                         ZVMG_DAEMON_BINARY,
                                         "ZvorMGDaemonProcMutex"},
                                        {.captureStdout = true});
    ASSERT_GT(c.pid, 0);
    // The script must end with exit code 0; its output goes into the failure message.
    EXPECT_EQ(platform::waitChild(c, &out), 0) << out;
    // Each program must hold its lock under /run/zvmg while nobody holds every old lock in
    // /run/lock, the folder must be root's with mode 755, and the last program must exit 1 when
    // its lock file belongs to user 65534.
    EXPECT_EQ(out,
              "ZvorMG holds its lock\n"
              "ZvmgOssServer holds its lock\n"
              "ZvorMGDaemon holds its lock\n"
              "folder 755 root\n"
              "exit 1: ERROR cannot use the single-instance lock /run/zvmg/ZvorMGDaemonProcMutex.lock: the "
              "lock file belongs to another user; ZvorMGDaemon cannot run\n");
}

}  // namespace
