#pragma once
// Processes: start with an argument vector (never a shell), find by image name or executable path,
// end them. Our own process is never matched.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace platform {

struct SpawnOptions {
    // Capture the child's standard output into this string (waitChild/runAndWait fill it).
    bool captureStdout = false;
    // Send the child's standard output and error to /dev/null.
    bool quiet = false;
};

struct Child {
    pid_t pid = -1;
    int stdoutFd = -1;  // read end when captureStdout
};

// Starts argv[0] (searched on PATH when it has no "/") with the given arguments; every descriptor
// above 2 is closed in the child. Returns pid -1 on failure (logged).
Child spawn(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

// Waits for a child started by spawn; reads its captured output. Returns its exit code, 128 + signal
// when killed, or -1 when it cannot be waited for.
int waitChild(Child& child, std::string* output = nullptr);

// spawn + waitChild. Returns the exit code, or -1 when it cannot be started.
int runAndWait(const std::vector<std::string>& argv, std::string* output = nullptr);

// Image name of a process: basename of its executable, " (deleted)" removed; empty when unreadable.
std::string processImageName(pid_t pid);
// Executable path of a process; empty when unreadable.
std::string processExePath(pid_t pid);

// Live (not zombie) processes other than ours whose image name equals `name` exactly.
std::vector<pid_t> findProcessesByName(const std::string& name);
// Live processes other than ours whose canonical executable path equals the canonical `path`.
std::vector<pid_t> findProcessesByPath(const std::string& path);

// SIGTERM, up to `grace` for it to end, then SIGKILL; a child of ours is reaped. True when it is gone.
bool terminateProcess(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

// Ends every process with this image name, carrying on past one that cannot be ended. Always 0.
int killProcessByName(const std::string& name);
// Ends the first process whose executable is exactly this path. 0 when one was ended, -1 when none.
int killProcessByPath(const std::string& path);

}  // namespace platform
