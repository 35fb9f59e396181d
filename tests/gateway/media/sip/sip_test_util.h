#pragma once
// Helpers shared by the SIP tests.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// A sipp scenario with its [keys] filled in, written to `to`.
inline void fillScenario(const std::string& from, const std::string& to,
                         const std::vector<std::pair<std::string, std::string>>& values) {
    std::string text = readFile(from);
    for (const auto& [key, value] : values)
        for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key))
            text.replace(pos, key.size(), value);
    std::ofstream(to) << text;
}

// The child processes started while one lives write their standard error (their log lines) to a file.
class StderrToFile {
  public:
    explicit StderrToFile(const std::string& path) {
        std::fflush(stderr);
        saved_ = dup(2);
        const int log = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        dup2(log, 2);
        close(log);
    }
    ~StderrToFile() {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

  private:
    int saved_ = -1;
};

// The agent listens for SIP on an ephemeral port: its first REGISTER toward a registrar port of ours
// tells which. 0 when none came within the limit.
inline int agentSipPortFromRegister(int registrarPort, int limitSeconds = 3) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(registrarPort));
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        timeval tv{limitSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        if (recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) > 0)
            port = ntohs(from.sin_port);
    }
    close(fd);
    return port;
}

}  // namespace siptest
