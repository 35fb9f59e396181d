#pragma once
// Files of a recording tree for the upload tests, written with a chosen age.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "test_util.h"

namespace osstest {

inline void setAge(const std::string& path, std::chrono::milliseconds age) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long long ns = static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec -
                   std::chrono::duration_cast<std::chrono::nanoseconds>(age).count();
    timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    timespec times[2] = {t, t};
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Writes root/rel (making its folders) aged 10 s unless told otherwise; returns its full path.
inline std::string put(const std::string& root, const std::string& rel, const std::string& body,
                       std::chrono::milliseconds age = std::chrono::seconds(10)) {
    std::string path = root + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testutil::writeFile(path, body);
    setAge(path, age);
    return path;
}

inline std::string body(const std::string& name, std::size_t size = 1000) {
    std::string s;
    while (s.size() < size) s += name + ":" + std::to_string(s.size()) + ";";
    s.resize(size);
    return s;
}

}  // namespace osstest
