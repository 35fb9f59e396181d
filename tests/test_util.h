#pragma once
// Small helpers shared by the tests: temporary directories, files, waiting with a deadline.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace testutil {

// Entries of a directory ("." and ".." left out); 0 when it cannot be read.
inline int dirEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Open descriptors and threads of this process.
inline std::pair<int, int> processFigures() {
    return {dirEntries("/proc/self/fd"), dirEntries("/proc/self/task")};
}

// The same of process `pid`.
inline std::pair<int, int> processFigures(int pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    return {dirEntries((base + "/fd").c_str()), dirEntries((base + "/task").c_str())};
}

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zvmg-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    chmod(path.c_str(), mode);
}

inline bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Polls `pred` until it is true or `timeout` passes; returns its last value.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Threads of this process whose name (/proc/self/task/*/comm) starts with `prefix`.
inline int threadsNamed(const std::string& prefix) {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            n += name.rfind(prefix, 0) == 0;
        }
        closedir(d);
    }
    return n;
}

}  // namespace testutil
