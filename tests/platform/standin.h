#pragma once
// A stand-in "systemctl" first on PATH: it records each call's argument vector (one line, "|" after
// each argument), answers "is-active" from a state file (one per unit, else one for all),
// "is-system-running" from another, and "stop" with a chosen exit code.

#include <stdlib.h>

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
    std::vector<std::string> callLines() const {
        std::vector<std::string> lines;
        std::istringstream in(readFile(calls()));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

  private:
    const TempDir& dir_;
    std::string oldPath_;
};

}  // namespace testutil
