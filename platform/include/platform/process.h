#pragma once
// Processes: start with an argument vector (never a shell), find by image name or executable path,
// end them. Every search finds only processes of our own user (real and effective uid both ours: another
// user's copy of a program is neither counted nor ended); our own process is never matched.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace platform {

struct SpawnOptions {
    // Capture the child's standard output into this string (waitChild/runAndWait fill it).
    bool captureStdout = false;
    // Send the child's standard output and error to /dev/null.
    bool quiet = false;
    // Send only the child's standard output to /dev/null (its errors still reach ours).
    bool quietStdout = false;
    // The child's working directory; empty keeps ours.
    std::string workingDir;
    // The child leads a new session (setsid), so it outlives our process group and our terminal.
    bool newSession = false;
    // The child leads a process group of its own, so whatever it starts can be ended with it.
    bool newProcessGroup = false;
    // Variables of our environment the child does not get (e.g. NOTIFY_SOCKET, which belongs to our unit).
    std::vector<std::string> dropEnv;
    // A caller that reports failures itself (once, not at every retry) turns the log line off.
    bool logFailure = true;
    // Text the child reads on its standard input, then end of file (a secret that must not go on the
    // command line, which every local user can read).
    bool feedStdin = false;
    std::string stdinText;
    // A descriptor of ours the child gets as its descriptor 3 (e.g. a socket bound before the child
    // runs, so nothing sent to it is lost while the child starts); -1 for none.
    int passFd = -1;
};

struct Child {
    pid_t pid = -1;
    int stdoutFd = -1;  // read end when captureStdout
    int error = 0;      // errno of a failed start
};

// Starts argv[0] (searched on PATH when it has no "/") with the given arguments; every descriptor
// above 2 (above 3 with passFd) is closed in the child. Returns pid -1 on failure (logged).
Child spawn(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

// Waits for a child started by spawn; reads its captured output. Returns its exit code, 128 + signal
// when killed, or -1 when it cannot be waited for.
int waitChild(Child& child, std::string* output = nullptr);

// spawn + waitChild. Returns the exit code, or -1 when it cannot be started.
int runAndWait(const std::vector<std::string>& argv, std::string* output = nullptr);

// What a bounded run came to: the exit code (128 + signal when killed) once the program ended in time; else
// why not. A program still running at the deadline or on `stop` is killed with its process group (what it
// started and left in it too) and reaped.
struct BoundedRun {
    int exitCode = -1;
    int error = 0;          // errno of a failed start
    bool timedOut = false;  // still running at the deadline
    bool stopped = false;   // `stop` said so first
};

// spawn (its standard output to /dev/null, or the first 4096 bytes of it into `output`; no failure logged:
// the caller reports it) and a wait of at most `timeout`, which ends early when `stop` (asked every 10 ms)
// says so.
BoundedRun runBounded(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                      const std::function<bool()>& stop = {}, std::string* output = nullptr);

// Reaps a child started by spawn when it has ended, without waiting. True when it is gone (reaped now, or
// no child of ours any more).
bool reapChild(pid_t pid);

// A descriptor (O_CLOEXEC) that becomes readable when the child `pid` ends; -1 on failure. The pid of an
// unreaped child cannot be reused, so opening it right after spawn is safe.
int openPidfd(pid_t pid);
// Waits until one of the descriptors is readable or `timeout` has passed. The number of readable ones,
// 0 on time-out, -1 on error. An empty list just waits.
int waitReadable(const std::vector<int>& fds, std::chrono::milliseconds timeout);

// Image name of a process: basename of its executable, " (deleted)" removed; empty when unreadable.
std::string processImageName(pid_t pid);
// Executable path of a process; empty when unreadable.
std::string processExePath(pid_t pid);

// Live (not zombie) processes other than ours whose image name equals `name` exactly.
std::vector<pid_t> findProcessesByName(const std::string& name);
// The same, telling a complete search from a failed one: 0 after a complete search (`found` filled),
// -1 for an empty name, -2 when /proc cannot be read, -3 when the search did not see our own process
// (a /proc that does not show this process's processes cannot prove that a program is missing).
int scanProcessesByName(const std::string& name, std::vector<pid_t>& found);
// Live processes other than ours that run the very file `path` names (same device and inode; links in
// `path` followed), whatever name or path they were started under, or a file that was at that path and
// has been replaced there (renamed over or deleted: their executable reads "<path> (deleted)"). Results
// as scanProcessesByName; a missing file is run by nothing (0, none found).
int scanProcessesByFile(const std::string& path, std::vector<pid_t>& found);
// Ends every process scanProcessesByFile finds. The number ended.
int killProcessesByFile(const std::string& path);
// Live processes other than ours whose canonical executable path equals the canonical `path`.
std::vector<pid_t> findProcessesByPath(const std::string& path);

// SIGTERM, up to `grace` for it to end, then SIGKILL; a child of ours is reaped. True when it is gone.
bool terminateProcess(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

// Ends every process with this image name, carrying on past one that cannot be ended. Always 0.
int killProcessByName(const std::string& name);
// Ends the first process whose executable is exactly this path. 0 when one was ended, -1 when none.
int killProcessByPath(const std::string& path);

}  // namespace platform
