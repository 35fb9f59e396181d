// The gateway, the upload service and the watchdog as systemd starts them: the exit status tells a
// program that cannot run (1) from a second instance that leaves the first one running (0), and
// readiness (READY=1 on the notify socket) comes only from the instance that holds the lock.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/service.h"
#include "platform/standin.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

struct ProgramCase {
    const char* name;
    const char* binary;
    const char* lockName;
};

const ProgramCase kPrograms[] = {
    {"ZvorMG", ZVMG_BINARY, "ZvorMediaGatewayProcMutex"},
    {"ZvmgOssServer", ZVMG_OSS_BINARY, "ZvmgOssServerProcMutex"},
    {"ZvorMGDaemon", ZVMG_DAEMON_BINARY, "ZvorMGDaemonProcMutex"},
};

enum class Lock { Free, HeldByAnother, FolderMissing, FolderOthersCanWrite };

struct LockCase {
    const char* name;
    Lock lock;
    int exitCode;  // once ended (a running program by SIGTERM)
    bool ready;    // READY=1 reached the notify socket
};

const LockCase kLocks[] = {
    {"free", Lock::Free, 0, true},
    {"held_by_another", Lock::HeldByAnother, 0, false},
    {"folder_missing", Lock::FolderMissing, 1, false},
    {"folder_others_can_write", Lock::FolderOthersCanWrite, 1, false},
};

// A bound unix datagram socket standing in for systemd's notify socket.
class NotifySocket {
  public:
    explicit NotifySocket(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }
    // Every message received so far, appended to what came before, one per line.
    const std::string& received() {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) received_.append(buf, n).push_back('\n');
        return received_;
    }
    bool readyReceived() { return received().find("READY=1") != std::string::npos; }

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    std::string received_;
};

// Waits up to `limit` for the child to end; its exit code, or -1 (killed then) when it did not end.
int waitEnd(platform::Child& c, std::chrono::milliseconds limit) {
    if (!testutil::waitFor(
            [&] {
                return testutil::readFile("/proc/" + std::to_string(c.pid) + "/stat").find(") Z ") !=
                       std::string::npos;
            },
            limit)) {
        kill(c.pid, SIGKILL);
        platform::waitChild(c);
        return -1;
    }
    return platform::waitChild(c);
}

TEST(ServiceStart, ExitStatusAndReadinessFollowTheInstanceLock) {
    for (const ProgramCase& program : kPrograms) {
        for (const LockCase& lock : kLocks) {
            SCOPED_TRACE(std::string(program.name) + " with the lock " + lock.name);
            testutil::TempDir dir;
            // The watchdog's stop removes units: a logging systemctl takes those calls.
            testutil::SystemctlStandIn systemctl(dir);
            systemctl.setUnitState("shutdown.target", "inactive");
            const std::string folder = dir.file("program");
            std::filesystem::create_directories(folder);
            const std::string exe = folder + "/" + program.name;
            std::filesystem::copy_file(program.binary, exe);
            std::filesystem::permissions(exe, std::filesystem::perms::owner_all);

            std::string lockDir = dir.file("lock");
            if (lock.lock == Lock::FolderMissing) {
                lockDir = dir.file("no/such/folder");
            } else {
                std::filesystem::create_directories(lockDir);
                chmod(lockDir.c_str(), lock.lock == Lock::FolderOthersCanWrite ? 0777 : 0755);
            }
            setenv("ZVMG_LOCK_DIR", lockDir.c_str(), 1);
            platform::InstanceLock other(program.lockName);
            if (lock.lock == Lock::HeldByAnother) {
                ASSERT_EQ(other.acquire(), 0);
            }

            NotifySocket notify(dir.file("notify"));
            ASSERT_TRUE(notify.bound());
            setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
            platform::Child c = platform::spawn({exe}, {.quiet = true, .workingDir = folder});
            unsetenv("NOTIFY_SOCKET");
            unsetenv("ZVMG_LOCK_DIR");
            ASSERT_GT(c.pid, 0);

            if (lock.ready) {
                EXPECT_TRUE(testutil::waitFor([&] { return notify.readyReceived(); }, 10s));
                kill(c.pid, SIGTERM);
            }
            EXPECT_EQ(waitEnd(c, 10s), lock.exitCode);
            EXPECT_EQ(notify.readyReceived(), lock.ready) << notify.received();
        }
    }
}

}  // namespace
