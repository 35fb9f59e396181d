// An idle gateway, side by side with `sleep`: the built ZvorMG program runs from a program directory of
// its own with both local UDP ports set and one camera stored, nobody talking to it. Over the same span
// (the life of one `sleep N` started beside it) both are measured the same way, from their threads'
// /proc schedstat run times and voluntary context switches (each one a sleep that a wake-up ended).
// Printed beside the targets: CPU <= 0.002 of a core and <= 50 wake-ups a second.
//
// bench_gateway_idle [seconds]   (default 30)

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/database/gateway_db.h"
#include "platform/process.h"

namespace {

struct TaskFigures {
    std::uint64_t runNs = 0;
    std::uint64_t wakeups = 0;  // voluntary context switches
};
using Tasks = std::map<int, TaskFigures>;

std::uint64_t field(const std::string& statusPath, const std::string& key) {
    std::ifstream f(statusPath);
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
    return 0;
}

// Every thread of a process (a zombie not yet reaped still has its figures).
Tasks tasksOf(pid_t pid) {
    Tasks out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = dir + "/" + e->d_name;
        TaskFigures t;
        std::ifstream(task + "/schedstat") >> t.runNs;
        t.wakeups = field(task + "/status", "voluntary_ctxt_switches:");
        out[std::atoi(e->d_name)] = t;
    }
    closedir(d);
    return out;
}

// Per thread between two readings; threads made in between count from zero.
Tasks between(const Tasks& before, const Tasks& after) {
    Tasks out;
    for (const auto& [tid, a] : after) {
        auto it = before.find(tid);
        TaskFigures b = it == before.end() ? TaskFigures{} : it->second;
        out[tid] = {a.runNs > b.runNs ? a.runNs - b.runNs : 0,
                    a.wakeups > b.wakeups ? a.wakeups - b.wakeups : 0};
    }
    return out;
}

TaskFigures total(const Tasks& t) {
    TaskFigures sum;
    for (const auto& [tid, f] : t) {
        sum.runNs += f.runNs;
        sum.wakeups += f.wakeups;
    }
    return sum;
}

pid_t spawnQuiet(const std::vector<std::string>& args) {
    return platform::spawn(args, {.quiet = true}).pid;
}

// A UDP port of 127.0.0.1 that is free now.
int freeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// The gateway's tables and one camera, as an installed gateway keeps them.
bool storeCamera(const std::string& path) {
    sqlite3* db = nullptr;
    bool ok =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    for (const char* sql :
         {zvmg::kCreateTbParam, zvmg::kCreateTbDevice, zvmg::kCreateTbChannel, zvmg::kCreateTbSipDevice,
          "INSERT INTO tb_device(dev_id, dev_type, dev_ip, dev_port, update_flag, main_rtsp_uri) "
          "VALUES('idle-cam', 'IPC', '127.0.0.1', 554, '', 'rtsp://127.0.0.1:554/main');"})
        ok = ok && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

bool logHas(const std::string& path, const std::string& text) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str().find(text) != std::string::npos;
}

const char* verdict(bool met) {
    return met ? "met" : "NOT met";
}

}  // namespace

int main(int argc, char** argv) {
    int span = argc > 1 ? std::atoi(argv[1]) : 30;
    if (span <= 0) span = 30;
    signal(SIGPIPE, SIG_IGN);

    char dirTemplate[] = "/tmp/bench_idle_XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        std::puts("no temporary directory");
        return 1;
    }
    namespace fs = std::filesystem;
    const fs::path dir = dirTemplate;
    const fs::path exe = dir / "ZvorMG";
    std::error_code ec;
    fs::copy_file(ZVMG_BINARY, exe, ec);
    fs::permissions(exe, fs::perms::owner_all, ec);
    fs::create_directories(dir / "lock", ec);
    const int configPort = freeUdpPort(), signalPort = freeUdpPort();
    std::ofstream(dir / "cfg.ini") << "[local_config_port]\nlocal_config_port_udp=" << configPort
                                   << "\n[local_signal_port]\nlocal_signal_port_udp=" << signalPort << "\n";
    if (!storeCamera((dir / "gwstore.db").string())) {
        std::puts("the gateway's database could not be made");
        return 1;
    }

    setenv("ZVMG_LOCK_DIR", (dir / "lock").c_str(), 1);
    const pid_t gw = spawnQuiet({exe.string()});
    const std::string log = (dir / "log" / "ZvorMG.log").string();
    bool started = false;
    for (int i = 0; gw > 0 && i < 300 && !started; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        started = logHas(log, "firewall rule ZVMG_allow (out)");
    }
    int rc = 0;
    if (!started) {
        std::puts("the gateway did not start");
        rc = 1;
    } else {
        // Past the start's own work (first connection attempts, log lines).
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const Tasks gw0 = tasksOf(gw);
        const pid_t sleeper = spawnQuiet({"sleep", std::to_string(span)});
        const auto t0 = std::chrono::steady_clock::now();
        siginfo_t info{};
        // Ended but not reaped: its figures can still be read.
        waitid(P_PID, static_cast<id_t>(sleeper), &info, WEXITED | WNOWAIT);
        const Tasks gw1 = tasksOf(gw);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const TaskFigures sl = total(tasksOf(sleeper));
        waitpid(sleeper, nullptr, 0);
        const bool alive = waitpid(gw, nullptr, WNOHANG) == 0;

        const Tasks perThread = between(gw0, gw1);
        const TaskFigures g = total(perThread);
        const double gwCpu = static_cast<double>(g.runNs) / 1e9 / seconds;
        const double gwWakes = static_cast<double>(g.wakeups) / seconds;
        const double slCpu = static_cast<double>(sl.runNs) / 1e9 / seconds;
        const double slWakes = static_cast<double>(sl.wakeups) / seconds;
        std::printf(
            "idle gateway (local ports %d and %d set, one camera stored, %zu threads) over %.1f s: CPU %.5f "
            "of a "
            "core (target <= 0.002: %s), %.1f wake-ups/s (target <= 50: %s); `sleep %d` measured the same "
            "way: CPU %.5f of a core, %.1f wake-ups/s\n",
            configPort, signalPort, gw1.size(), seconds, gwCpu, verdict(gwCpu <= 0.002), gwWakes,
            verdict(gwWakes <= 50), span, slCpu, slWakes);
        if (!alive) {
            std::puts("the gateway ended during the span");
            rc = 1;
        }
    }
    if (gw > 0) {
        kill(gw, SIGTERM);
        bool ended = false;
        for (int i = 0; i < 100 && !ended; ++i) {
            ended = waitpid(gw, nullptr, WNOHANG) == gw;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!ended) {
            kill(gw, SIGKILL);
            waitpid(gw, nullptr, 0);
        }
    }
    fs::remove_all(dir, ec);
    return rc;
}
