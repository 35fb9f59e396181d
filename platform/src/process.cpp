#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/log.h"
#include "platform/time.h"

extern char** environ;

namespace platform {
namespace {

// What the kernel appends to the path of an executable that is no longer there.
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string canonical(const std::string& path) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf)) return buf;
    return path;
}

bool isZombie(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;  // gone
    // The state follows the command name, which is in parentheses and may hold anything.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    char state = stat[close + 2];
    return state == 'Z' || state == 'X';
}

// A process of our own user: started by it (its real uid, which also decides who may signal it, so
// another user cannot keep it stopped) and acting as it (its effective uid, whose files and locks it
// uses). A copy of our program that another user runs is theirs, not ours.
bool ownedByUs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream ids(line.substr(4));
        long long real = -1, effective = -1;
        ids >> real >> effective;
        return real == static_cast<long long>(getuid()) && effective == static_cast<long long>(geteuid());
    }
    return false;
}

// 0 after a complete walk of /proc; -2 when it cannot be opened, -3 when our own entry was not in it.
template <class Match>
int scan(Match match, std::vector<pid_t>& found) {
    DIR* dir = opendir("/proc");
    if (!dir) return -2;
    const pid_t self = getpid();
    bool sawSelf = false;
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        if (pid == self) {
            sawSelf = true;
            continue;
        }
        if (match(static_cast<pid_t>(pid)) && ownedByUs(static_cast<pid_t>(pid)) &&
            !isZombie(static_cast<pid_t>(pid)))
            found.push_back(static_cast<pid_t>(pid));
    }
    closedir(dir);
    return sawSelf ? 0 : -3;
}

template <class Match>
std::vector<pid_t> scan(Match match) {
    std::vector<pid_t> found;
    scan(match, found);
    return found;
}

// Our environment without the named variables.
std::vector<char*> childEnvironment(const std::vector<std::string>& drop) {
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool dropped = false;
        for (const auto& name : drop)
            dropped = dropped || (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
                                  entry[name.size()] == '=');
        if (!dropped) env.push_back(*e);
    }
    env.push_back(nullptr);
    return env;
}

// What /proc/<pid>/exe says, " (deleted)" and all; empty when unreadable.
std::string readExeLink(pid_t pid) {
    char buf[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

bool alive(pid_t pid) {
    return kill(pid, 0) == 0 && !isZombie(pid);
}

}  // namespace

Child spawn(const std::vector<std::string>& argv, const SpawnOptions& opts) {
    Child child;
    if (argv.empty()) return child;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    if (opts.captureStdout) {
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            ZV_LOG_ERROR("cannot create a pipe for %s: %s", argv[0].c_str(), std::strerror(errno));
            posix_spawn_file_actions_destroy(&actions);
            return child;
        }
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    } else if (opts.quiet || opts.quietStdout) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (opts.quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Standard input from a socket pair rather than a pipe: the write below then cannot raise SIGPIPE
    // when the child is already gone.
    int inFds[2] = {-1, -1};
    if (opts.feedStdin) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inFds) != 0) {
            if (pipeFds[0] >= 0) close(pipeFds[0]);
            if (pipeFds[1] >= 0) close(pipeFds[1]);
            posix_spawn_file_actions_destroy(&actions);
            child.error = errno;
            return child;
        }
        posix_spawn_file_actions_adddup2(&actions, inFds[1], 0);
    }
    // Copied above the low descriptors first: a dup2 onto itself would keep its close-on-exec flag.
    int passed = -1;
    if (opts.passFd >= 0) {
        passed = fcntl(opts.passFd, F_DUPFD_CLOEXEC, 10);
        if (passed < 0) {
            child.error = errno;
            if (pipeFds[0] >= 0) close(pipeFds[0]);
            if (pipeFds[1] >= 0) close(pipeFds[1]);
            if (inFds[0] >= 0) close(inFds[0]);
            if (inFds[1] >= 0) close(inFds[1]);
            posix_spawn_file_actions_destroy(&actions);
            return child;
        }
        posix_spawn_file_actions_adddup2(&actions, passed, 3);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, passed >= 0 ? 4 : 3);
    if (!opts.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.workingDir.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and an empty mask, whatever this process blocks.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (opts.newSession) flags |= POSIX_SPAWN_SETSID;
    if (opts.newProcessGroup) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> env = childEnvironment(opts.dropEnv);
    pid_t pid = -1;
    int rc = argv[0].find('/') == std::string::npos
                 ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data())
                 : posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (pipeFds[1] >= 0) close(pipeFds[1]);
    if (inFds[1] >= 0) close(inFds[1]);
    if (passed >= 0) close(passed);
    if (inFds[0] >= 0) {
        // Short texts fit the socket's buffer, so this does not wait for the child to read.
        if (rc == 0) {
            std::size_t off = 0;
            while (off < opts.stdinText.size()) {
                ssize_t n =
                    send(inFds[0], opts.stdinText.data() + off, opts.stdinText.size() - off, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
        }
        close(inFds[0]);
    }
    if (rc != 0) {
        if (opts.logFailure) ZV_LOG_ERROR("cannot start %s: %s", argv[0].c_str(), std::strerror(rc));
        child.error = rc;
        if (pipeFds[0] >= 0) close(pipeFds[0]);
        return child;
    }
    child.pid = pid;
    child.stdoutFd = pipeFds[0];
    return child;
}

int waitChild(Child& child, std::string* output) {
    if (child.stdoutFd >= 0) {
        char buf[4096];
        for (;;) {
            ssize_t n = read(child.stdoutFd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (output) output->append(buf, static_cast<std::size_t>(n));
        }
        close(child.stdoutFd);
        child.stdoutFd = -1;
    }
    if (child.pid <= 0) return -1;
    int status = 0;
    pid_t r;
    while ((r = waitpid(child.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    child.pid = -1;
    if (r < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int runAndWait(const std::vector<std::string>& argv, std::string* output) {
    Child c = spawn(argv, SpawnOptions{.captureStdout = output != nullptr, .quiet = false});
    if (c.pid <= 0) return -1;
    return waitChild(c, output);
}

BoundedRun runBounded(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                      const std::function<bool()>& stop, std::string* output) {
    BoundedRun r;
    Child c = spawn(argv, {.captureStdout = output != nullptr,
                           .quietStdout = output == nullptr,
                           .newProcessGroup = true,
                           .logFailure = false});
    if (c.pid <= 0) {
        r.error = c.error;
        return r;
    }
    // Read as it comes, never waited on: a child (or one it leaves behind) holding the pipe open must not
    // hold us past the deadline, and one that writes more than a pipe holds must not block before it ends.
    constexpr std::size_t kMaxOutput = 4096;
    if (c.stdoutFd >= 0) fcntl(c.stdoutFd, F_SETFL, fcntl(c.stdoutFd, F_GETFL) | O_NONBLOCK);
    auto drain = [&] {
        char buf[512];
        ssize_t n;
        while (c.stdoutFd >= 0 && (n = read(c.stdoutFd, buf, sizeof buf)) > 0)
            if (output->size() < kMaxOutput)
                output->append(buf, std::min(static_cast<std::size_t>(n), kMaxOutput - output->size()));
    };
    const Deadline deadline(timeout);
    int status = 0;
    bool ended = false;
    for (;;) {
        drain();
        pid_t w = waitpid(c.pid, &status, WNOHANG);
        if (w < 0 && errno == EINTR) continue;
        if (w == c.pid) {
            ended = true;
            break;
        }
        if (w < 0) break;  // not ours to wait for any more
        r.stopped = stop && stop();
        r.timedOut = !r.stopped && deadline.expired();
        if (r.stopped || r.timedOut) {
            // The group while its leader is unreaped: its id cannot have been taken by another group.
            kill(-c.pid, SIGKILL);
            while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        sleepFor(Millis(10));
    }
    drain();
    if (c.stdoutFd >= 0) close(c.stdoutFd);
    if (!ended || r.stopped || r.timedOut) return r;
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.exitCode = 128 + WTERMSIG(status);
    return r;
}

bool reapChild(pid_t pid) {
    if (pid <= 0) return true;
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    return r != 0;
}

int openPidfd(pid_t pid) {
    if (pid <= 0) return -1;
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int waitReadable(const std::vector<int>& fds, std::chrono::milliseconds timeout) {
    std::vector<pollfd> p;
    p.reserve(fds.size());
    for (int fd : fds)
        if (fd >= 0) p.push_back(pollfd{fd, POLLIN, 0});
    const int ms = static_cast<int>(std::max<std::int64_t>(0, timeout.count()));
    int n;
    while ((n = poll(p.data(), p.size(), ms)) < 0 && errno == EINTR) {
    }
    return n;
}

std::string processExePath(pid_t pid) {
    std::string path = readExeLink(pid);
    if (path.size() > kDeletedSuffix.size() &&
        path.compare(path.size() - kDeletedSuffix.size(), kDeletedSuffix.size(), kDeletedSuffix) == 0)
        path.resize(path.size() - kDeletedSuffix.size());
    return path;
}

std::string processImageName(pid_t pid) {
    std::string path = processExePath(pid);
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<pid_t> findProcessesByName(const std::string& name) {
    std::vector<pid_t> found;
    scanProcessesByName(name, found);
    return found;
}

int scanProcessesByName(const std::string& name, std::vector<pid_t>& found) {
    found.clear();
    if (name.empty()) return -1;
    return scan([&](pid_t pid) { return processImageName(pid) == name; }, found);
}

int scanProcessesByFile(const std::string& path, std::vector<pid_t>& found) {
    found.clear();
    if (path.empty()) return -1;
    // stat follows links: an install that is a link to a release's file names that file.
    struct stat want {};
    const bool exists = ::stat(path.c_str(), &want) == 0;
    // A file renamed over ours leaves the processes that still run the old one with "<path> (deleted)"
    // as their executable: the kernel's record of where that very file was.
    const std::string replaced = exists ? canonical(path) + std::string(kDeletedSuffix) : std::string();
    return scan(
        [&](pid_t pid) {
            // /proc/<pid>/exe leads to the very file the process runs, even when its path has changed.
            const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
            struct stat st {};
            if (!exists || ::stat(exe.c_str(), &st) != 0) return false;
            if (st.st_dev == want.st_dev && st.st_ino == want.st_ino) return true;
            if (readExeLink(pid) != replaced) return false;
            // Not a file that is really named so.
            struct stat named {};
            return ::lstat(replaced.c_str(), &named) != 0 || named.st_dev != st.st_dev ||
                   named.st_ino != st.st_ino;
        },
        found);
}

int killProcessesByFile(const std::string& path) {
    std::vector<pid_t> found;
    scanProcessesByFile(path, found);
    int ended = 0;
    for (pid_t pid : found) {
        if (terminateProcess(pid)) {
            ZV_LOG_INFO("ended process %d (%s)", static_cast<int>(pid), path.c_str());
            ++ended;
        } else {
            ZV_LOG_ERROR("cannot end process %d (%s): %s", static_cast<int>(pid), path.c_str(),
                         std::strerror(errno));
        }
    }
    return ended;
}

std::vector<pid_t> findProcessesByPath(const std::string& path) {
    const std::string want = canonical(path);
    return scan([&](pid_t pid) {
        std::string exe = processExePath(pid);
        return !exe.empty() && canonical(exe) == want;
    });
}

bool terminateProcess(pid_t pid, std::chrono::milliseconds grace) {
    if (pid <= 0 || pid == getpid()) return false;
    auto reap = [pid] {
        int status;
        return waitpid(pid, &status, WNOHANG) == pid;
    };
    if (kill(pid, SIGTERM) != 0) return errno == ESRCH;
    Deadline deadline(grace);
    while (!deadline.expired()) {
        if (reap() || !alive(pid)) return true;
        sleepFor(Millis(20));
    }
    if (kill(pid, SIGKILL) != 0 && errno != ESRCH) return false;
    Deadline hard(Millis(2000));
    while (!hard.expired()) {
        if (reap() || !alive(pid)) return true;
        sleepFor(Millis(10));
    }
    return false;
}

int killProcessByName(const std::string& name) {
    for (pid_t pid : findProcessesByName(name)) {
        if (terminateProcess(pid))
            ZV_LOG_INFO("ended process %d (%s)", static_cast<int>(pid), name.c_str());
        else
            ZV_LOG_ERROR("cannot end process %d (%s): %s", static_cast<int>(pid), name.c_str(),
                         std::strerror(errno));
    }
    return 0;
}

int killProcessByPath(const std::string& path) {
    for (pid_t pid : findProcessesByPath(path)) {
        if (terminateProcess(pid)) {
            ZV_LOG_INFO("ended process %d (%s)", static_cast<int>(pid), path.c_str());
            return 0;
        }
        ZV_LOG_ERROR("cannot end process %d (%s): %s", static_cast<int>(pid), path.c_str(),
                     std::strerror(errno));
    }
    return -1;
}

}  // namespace platform
