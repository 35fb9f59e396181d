#pragma once
// The built ZvorMGDaemon in a temporary program folder next to the built ZvorMG and a stand-in upload
// service, run as systemd would run it, with a stand-in systemctl on PATH.
//
// Where the machine allows it, the watchdog runs in its own PID namespace with its own /proc, so its
// search by image name sees only the processes of this test (other test runs on the machine may run
// programs named ZvorMG at the same time). The namespace's first process is a small shell that starts
// the watchdog, records its exit code and reaps what is left to it; the test reaches every process
// through the machine's /proc, by the executable paths inside its own folder.

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/standin.h"
#include "test_util.h"

namespace watchdogtest {

using namespace std::chrono_literals;

struct Options {
    int checkMs = 60000;
    int uploadDelayMs = 100;
    int stopWaitMs = 500;
    int unitWaitMs = 5000;       // how long systemctl may take to answer a start or a state question
    bool realGateway = true;     // else a stand-in that ignores SIGTERM
    bool uploadService = true;   // the stand-in upload service is in the folder
    bool linkedGateway = false;  // the folder's ZvorMG is a link to releases/1.2/ZvorMG-1.2
    std::string prelude;         // shell code run inside the namespace before the watchdog starts
};

// What /proc says about one process.
struct ProcInfo {
    char state = '?';
    pid_t ppid = 0;
    pid_t session = 0;
    unsigned long long startTicks = 0;
};

inline std::optional<ProcInfo> procInfo(pid_t pid) {
    std::string stat = testutil::readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream in(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string t; in >> t;) f.push_back(t);
    if (f.size() < 20) return std::nullopt;
    // Fields from the state on: state, ppid, pgrp, session, ..., starttime (the 20th).
    return ProcInfo{f[0][0], static_cast<pid_t>(std::stol(f[1])), static_cast<pid_t>(std::stol(f[3])),
                    std::stoull(f[19])};
}

inline std::vector<pid_t> allPids() {
    std::vector<pid_t> pids;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
    }
    if (d) closedir(d);
    return pids;
}

inline int countEntries(const std::string& dir) {
    int n = 0;
    for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator();
         ++it)
        ++n;
    return n;
}

inline long rssKb(pid_t pid) {
    std::istringstream in(testutil::readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string l; std::getline(in, l);)
        if (l.rfind("VmRSS:", 0) == 0) return std::stol(l.substr(6));
    return -1;
}

// Children of `parent` that are zombies.
inline int zombieChildren(pid_t parent) {
    int n = 0;
    for (pid_t pid : allPids()) {
        auto i = procInfo(pid);
        if (i && i->ppid == parent && i->state == 'Z') ++n;
    }
    return n;
}

// How this machine lets a test give the watchdog its own PID namespace and /proc (probed once).
inline const std::vector<std::string>& namespacePrefix() {
    static const std::vector<std::string> prefix = [] {
        // ZVMG_TEST_NO_NAMESPACE runs the watchdog as a plain child, as on a machine without namespaces.
        if (std::getenv("ZVMG_TEST_NO_NAMESPACE")) return std::vector<std::string>{};
        const std::vector<std::vector<std::string>> tries = {
            {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "--"},
            {"unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "--kill-child",
             "--"}};
        for (const auto& t : tries) {
            std::vector<std::string> probe = t;
            probe.push_back("true");
            platform::Child c = platform::spawn(probe, {.quiet = true, .logFailure = false});
            if (c.pid > 0 && platform::waitChild(c) == 0) return t;
        }
        return std::vector<std::string>{};
    }();
    return prefix;
}

inline bool haveNamespaces() {
    return !namespacePrefix().empty();
}

// Shell code for Options::prelude: a private tmpfs over /run in the watchdog's namespace, with
// /run/systemd/system in it when the machine is to look managed by systemd (sd_booted()'s rule) and
// without it when not, whatever the machine really is. The tests' folders (lock directory too) lie below
// the temporary folder, which stays visible.
inline std::string privateRun(bool systemdManaged) {
    return std::string("mount -t tmpfs -o mode=0755 zvmgtest /run || exit 97\n") +
           (systemdManaged ? "mkdir -p /run/systemd/system\n" : "");
}

// Why a private /run cannot be given to the watchdog here; empty when it can (probed once).
inline const std::string& privateRunUnavailable() {
    static const std::string why = []() -> std::string {
        if (!haveNamespaces()) return "no PID and mount namespaces on this machine";
        const std::string tmp = std::filesystem::temp_directory_path().string();
        if (tmp == "/run" || tmp.rfind("/run/", 0) == 0) return "the temporary folder lies below /run";
        std::vector<std::string> probe = namespacePrefix();
        for (const char* a :
             {"/bin/sh", "-c", "mount -t tmpfs -o mode=0755 zvmgtest /run && mkdir /run/systemd"})
            probe.push_back(a);
        platform::Child c = platform::spawn(probe, {.quiet = true, .logFailure = false});
        if (c.pid <= 0 || platform::waitChild(c) != 0) return "no tmpfs can be mounted over /run here";
        return {};
    }();
    return why;
}

class WatchdogProgram {
  public:
    explicit WatchdogProgram(Options o = {}) : opts_(std::move(o)), systemctl_(aux_) {
        // Programs whose watchdog has ended come to us, so every one of them is reaped here.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        daemon_ = dir_.file("ZvorMGDaemon");
        copyProgram(ZVMG_DAEMON_BINARY, "ZvorMGDaemon");
        if (opts_.linkedGateway) {
            std::filesystem::create_directories(dir_.file("releases/1.2"));
            copyProgram(opts_.realGateway ? ZVMG_BINARY : ZVMG_STANDIN_BINARY, "releases/1.2/ZvorMG-1.2");
            std::filesystem::create_symlink("releases/1.2/ZvorMG-1.2", dir_.file("ZvorMG"));
        } else {
            copyProgram(opts_.realGateway ? ZVMG_BINARY : ZVMG_STANDIN_BINARY, "ZvorMG");
        }
        if (opts_.uploadService) copyProgram(ZVMG_STANDIN_BINARY, "ZvmgOssServer");
        std::filesystem::create_directories(aux_.file("lock"));
        setenv("ZVMG_LOCK_DIR", aux_.file("lock").c_str(), 1);
        setenv("ZVMG_WATCHDOG_CHECK_MS", std::to_string(opts_.checkMs).c_str(), 1);
        setenv("ZVMG_WATCHDOG_UPLOAD_DELAY_MS", std::to_string(opts_.uploadDelayMs).c_str(), 1);
        setenv("ZVMG_WATCHDOG_STOP_WAIT_MS", std::to_string(opts_.stopWaitMs).c_str(), 1);
        setenv("ZVMG_WATCHDOG_UNIT_WAIT_MS", std::to_string(opts_.unitWaitMs).c_str(), 1);
        // As under systemd: the watchdog's own notify socket, which its programs must not get.
        setenv("NOTIFY_SOCKET", aux_.file("notify").c_str(), 1);
        if (opts_.realGateway)
            unsetenv("ZVMG_STANDIN_IGNORE_TERM");
        else
            setenv("ZVMG_STANDIN_IGNORE_TERM", "1", 1);
        systemctl_.setUnitState("shutdown.target", "inactive");
    }

    ~WatchdogProgram() {
        if (launcher_.pid > 0) {
            kill(launcher_.pid, SIGKILL);
            platform::waitChild(launcher_);
        }
        // Whatever still runs from our folder ends with the test.
        testutil::waitFor([&] {
            auto left = pidsInFolder();
            for (pid_t pid : left) kill(pid, SIGKILL);
            reapOrphans();
            return left.empty();
        });
        reapOrphans();
        for (const char* v : {"ZVMG_LOCK_DIR", "ZVMG_WATCHDOG_CHECK_MS", "ZVMG_WATCHDOG_UPLOAD_DELAY_MS",
                              "ZVMG_WATCHDOG_STOP_WAIT_MS", "ZVMG_WATCHDOG_UNIT_WAIT_MS", "NOTIFY_SOCKET",
                              "ZVMG_STANDIN_IGNORE_TERM"})
            unsetenv(v);
    }
    WatchdogProgram(const WatchdogProgram&) = delete;
    WatchdogProgram& operator=(const WatchdogProgram&) = delete;

    const testutil::TempDir& dir() const { return dir_; }
    const testutil::SystemctlStandIn& systemctl() const { return systemctl_; }
    const std::string& daemonPath() const { return daemon_; }
    std::string path(const std::string& name) const { return dir_.file(name); }
    std::string auxFile(const std::string& name) const { return aux_.file(name); }

    // Starts the watchdog (in its own namespace where possible); its host pid, or 0.
    pid_t start() {
        static const char* script =
            "wd=$1; out=$2; err=$3; rc=$4; dir=$5; aux=$6\n"
            "eval \"$7\"\n"
            "\"$wd\" >\"$out\" 2>\"$err\" &\n"
            "wait $!\n"
            "echo $? >\"$rc.part\" && mv \"$rc.part\" \"$rc\"\n"
            "while :; do sleep 1; done\n";
        std::vector<std::string> argv = namespacePrefix();
        for (const std::string& a : {std::string("/bin/sh"), std::string("-c"), std::string(script),
                                     std::string("sh"), daemon_, aux_.file("stdout"), aux_.file("stderr"),
                                     aux_.file("rc"), dir_.path(), aux_.path(), opts_.prelude})
            argv.push_back(a);
        launcher_ = platform::spawn(argv, {.quiet = true});
        if (launcher_.pid <= 0) return 0;
        // While it starts a program, the watchdog's spawn child briefly runs its executable as well.
        std::vector<pid_t> pids;
        testutil::waitFor(
            [&] {
                pids = platform::findProcessesByPath(daemon_);
                return pids.size() == 1;
            },
            10s);
        watchdog_ = pids.size() == 1 ? pids[0] : 0;
        return watchdog_;
    }
    pid_t watchdogPid() const { return watchdog_; }

    // Live processes of a program of our folder.
    std::vector<pid_t> running(const std::string& name) const {
        return platform::findProcessesByPath(dir_.file(name));
    }
    // Waits for exactly one live process of the program other than `not_`; its pid or 0.
    pid_t waitRunning(const std::string& name, std::chrono::milliseconds timeout = 10s,
                      pid_t not_ = 0) const {
        pid_t found = 0;
        testutil::waitFor(
            [&] {
                auto p = running(name);
                found = p.size() == 1 && p[0] != not_ ? p[0] : 0;
                return found != 0;
            },
            timeout);
        return found;
    }

    // The watchdog's exit code once it has ended; nullopt when it did not end in time.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = 20s) const {
        if (!testutil::waitFor([&] { return testutil::exists(aux_.file("rc")); }, timeout))
            return std::nullopt;
        return std::stoi(testutil::readFile(aux_.file("rc")));
    }
    std::string out() const { return testutil::readFile(aux_.file("stdout")); }
    std::string err() const { return testutil::readFile(aux_.file("stderr")); }
    int errCount(const std::string& text) const {
        std::string e = err();
        int n = 0;
        for (auto at = e.find(text); at != std::string::npos; at = e.find(text, at + 1)) ++n;
        return n;
    }
    // The count once it has reached `atLeast` or the wait ended: the watchdog logs a start after the
    // process is already running.
    int errCountReaching(const std::string& text, int atLeast, std::chrono::milliseconds timeout = 5s) const {
        int n = 0;
        testutil::waitFor([&] { return (n = errCount(text)) >= atLeast; }, timeout);
        return n;
    }

    // Runs a program of the folder directly (not in the namespace) to its end; its exit code.
    int runToEnd(const std::string& name, std::vector<std::string> args, std::string* out = nullptr,
                 std::chrono::milliseconds timeout = 10s) const {
        args.insert(args.begin(), dir_.file(name));
        platform::Child c = platform::spawn(args, {.captureStdout = out != nullptr, .quiet = out == nullptr});
        if (c.pid <= 0) return -1;
        if (!out && !testutil::waitFor([&] { return procInfo(c.pid)->state == 'Z'; }, timeout)) {
            kill(c.pid, SIGKILL);
            platform::waitChild(c);
            return -2;
        }
        return platform::waitChild(c, out);
    }

    // Every live process whose executable lies in our folder.
    std::vector<pid_t> pidsInFolder() const {
        std::vector<pid_t> out;
        const std::string prefix = dir_.path() + "/";
        for (pid_t pid : allPids()) {
            auto i = procInfo(pid);
            if (pid != getpid() && i && i->state != 'Z' &&
                platform::processExePath(pid).rfind(prefix, 0) == 0)
                out.push_back(pid);
        }
        return out;
    }

  private:
    void copyProgram(const std::string& from, const std::string& name) {
        // Copied under a temporary name first, so the watchdog never starts a half-written file.
        std::string part = dir_.file(name + ".part");
        std::filesystem::copy_file(from, part);
        std::filesystem::permissions(part, std::filesystem::perms::owner_all);
        std::filesystem::rename(part, dir_.file(name));
    }
    static void reapOrphans() {
        int status;
        while (waitpid(-1, &status, WNOHANG) > 0) {
        }
    }

  public:
    // Puts a program into the folder while the watchdog runs.
    void install(const std::string& from, const std::string& name) { copyProgram(from, name); }

  private:
    Options opts_;
    testutil::TempDir dir_;
    testutil::TempDir aux_;
    testutil::SystemctlStandIn systemctl_;
    std::string daemon_;
    platform::Child launcher_;
    pid_t watchdog_ = 0;
};

}  // namespace watchdogtest
