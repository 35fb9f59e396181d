#pragma once
// A stand-in "systemctl" first on PATH: it records each call's argument vector (one line, "|" after
// each argument), answers "is-active" from a state file (one per unit, else one for all),
// "is-system-running" from another, and "stop" with a chosen exit code. "start" (unit last), after a
// chosen sleep, with a chosen exit code, 0 by default; on 0 (unless told to start nothing) it starts the
// unit's ExecStart as systemd would, detached (no child of the caller; its own session, the unit's working
// directory, no NOTIFY_SOCKET of the caller's, ZVMG_STANDIN_UNIT naming the unit) unless the program it
// started last for that unit still runs. Calls named by setHang never answer: they wait on a program of
// their own, as a systemctl waits on a manager that does not answer.

#include <stdlib.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace testutil {

class SystemctlStandIn {
  public:
    explicit SystemctlStandIn(const TempDir& dir) : dir_(dir) {
        std::string bin = dir.file("bin");
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(unitDir());
        writeFile(bin + "/systemctl",
                  "#!/bin/sh\n"
                  "for a in \"$@\"; do printf '%s|' \"$a\"; done >> \"" +
                      calls() +
                      "\"\n"
                      "echo >> \"" +
                      calls() +
                      "\"\n"
                      "if grep -qsxF -e '*' -e \"$1\" -e \"$*\" \"" +
                      dir.file("hang") + "\"; then \"" + hangProgram() +
                      "\" 3600 & wait $!; fi\n"
                      "case \"$1\" in\n"
                      "  is-active) cat \"" +
                      dir.file("state") + ".$2\" 2>/dev/null || cat \"" + dir.file("state") +
                      "\" 2>/dev/null || echo inactive ;;\n"
                      "  is-system-running) cat \"" +
                      dir.file("system_state") +
                      "\" 2>/dev/null || echo running ;;\n"
                      "  stop) exit $(cat \"" +
                      dir.file("stop_rc") +
                      "\" 2>/dev/null || echo 0) ;;\n"
                      "  start)\n"
                      "    for unit; do :; done\n"
                      "    [ -f \"" +
                      dir.file("start_sleep") + "\" ] && sleep \"$(cat \"" + dir.file("start_sleep") +
                      "\")\"\n"
                      "    rc=$(cat \"" +
                      dir.file("start_rc") +
                      "\" 2>/dev/null || echo 0)\n"
                      "    [ \"$rc\" = 0 ] || { echo \"stand-in: $unit is not started\" >&2; exit $rc; }\n"
                      "    [ -f \"" +
                      dir.file("start_nothing") +
                      "\" ] && exit 0\n"
                      "    f=\"" +
                      unitDir() + "/$unit\"; pidf=\"" + dir.file("unitpid") +
                      ".$unit\"\n"
                      "    exe=$(sed -n 's/^ExecStart=\"\\(.*\\)\"$/\\1/p' \"$f\" 2>/dev/null)\n"
                      "    wd=$(sed -n 's/^WorkingDirectory=//p' \"$f\" 2>/dev/null)\n"
                      "    [ -n \"$exe\" ] || { echo \"stand-in: unit $unit not found\" >&2; exit 5; }\n"
                      "    pid=$(cat \"$pidf\" 2>/dev/null)\n"
                      "    if [ -n \"$pid\" ] && ! grep -qs '^State:.Z' /proc/$pid/status && "
                      "kill -0 $pid 2>/dev/null; then exit 0; fi\n"
                      "    (cd \"$wd\" && ZVMG_STANDIN_UNIT=$unit env -u NOTIFY_SOCKET setsid \"$exe\" "
                      "</dev/null >/dev/null 2>&1 & echo $! >\"$pidf\")\n"
                      "    ;;\n"
                      "esac\n"
                      "exit 0\n",
                  0755);
        oldPath_ = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", (bin + ":" + oldPath_).c_str(), 1);
        setenv("ZVMG_UNIT_DIR", unitDir().c_str(), 1);
    }
    ~SystemctlStandIn() {
        setenv("PATH", oldPath_.c_str(), 1);
        unsetenv("ZVMG_UNIT_DIR");
    }
    std::string unitDir() const { return dir_.file("units"); }
    std::string calls() const { return dir_.file("calls"); }
    void setActiveState(const std::string& s) const { writeFile(dir_.file("state"), s + "\n"); }
    void setUnitState(const std::string& unit, const std::string& s) const {
        writeFile(dir_.file("state." + unit), s + "\n");
    }
    void setSystemState(const std::string& s) const { writeFile(dir_.file("system_state"), s + "\n"); }
    void setStopExit(int rc) const { writeFile(dir_.file("stop_rc"), std::to_string(rc) + "\n"); }
    void setStartExit(int rc) const { writeFile(dir_.file("start_rc"), std::to_string(rc) + "\n"); }
    // "start" accepts (exit 0) and starts nothing, as a queued start that then fails.
    void setStartStartsNothing() const { writeFile(dir_.file("start_nothing"), "1\n"); }
    // "start" first sleeps this many seconds, as systemctl does on a busy manager.
    void setStartSleep(int seconds) const {
        writeFile(dir_.file("start_sleep"), std::to_string(seconds) + "\n");
    }
    // Calls that never answer, each "*" (every call), a first argument ("stop") or a whole call
    // ("is-active ZvorMG.service").
    void setHang(const std::vector<std::string>& calls) const {
        std::filesystem::copy_file("/bin/sleep", hangProgram(),
                                   std::filesystem::copy_options::overwrite_existing);
        std::string text;
        for (const auto& c : calls) text += c + "\n";
        writeFile(dir_.file("hang"), text);
    }
    // Live processes of the stand-in: its shell or the program a call that never answers waits on.
    std::vector<pid_t> running() const {
        std::vector<pid_t> found;
        const std::string script = dir_.file("bin/systemctl");
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = readFile(e.path().string() + "/stat");
            if (stat.empty() || stat.find(") Z ") != std::string::npos) continue;
            std::string cmdline = readFile(e.path().string() + "/cmdline");
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            std::error_code ec;
            if (cmdline.find(script + " ") != std::string::npos ||
                std::filesystem::read_symlink(e.path() / "exe", ec).string() == hangProgram())
                found.push_back(static_cast<pid_t>(std::stol(name)));
        }
        return found;
    }
    std::vector<std::string> callLines() const {
        std::vector<std::string> lines;
        std::istringstream in(readFile(calls()));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

  private:
    std::string hangProgram() const { return dir_.file("bin/hang"); }

    const TempDir& dir_;
    std::string oldPath_;
};

}  // namespace testutil
