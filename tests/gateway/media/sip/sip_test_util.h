#pragma once
// Helpers shared by the SIP tests.

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace siptest {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls f until it holds or the limit has passed.
template <class F>
bool waitUntil(F&& f, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

}  // namespace siptest
