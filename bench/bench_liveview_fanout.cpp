// Live-view fan-out: one test camera stream sent to 1, 4 and 16 local viewers by one live-view session,
// beside as many `ffmpeg -rtsp_transport tcp -i <url> -c copy -f rtp rtp://127.0.0.1:<port>` processes
// on the same camera in the same run. For each count it measures, one after the other so that neither
// figure carries the other's load: the gateway's CPU (per viewer) and the latency it adds from the
// frame callback to the frame's last packet sent (p50, p99; target p99 at most 2 ms) and arrived; the
// ffmpeg processes' CPU over as long, and the CPU ratio (target at 16 viewers: at most 1/8); then, for
// comparison, the gateway's latency again while the ffmpeg processes run beside it.
//
// bench_liveview_fanout [seconds per run] [width height]
// The camera (1920x1080 unless given) runs at 4 Mbit/s on a noise pattern (the encoder spends its whole
// bit rate); like a real camera it encodes once for all of its clients.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef ZV_BENCH_NO_PEER
#include <log4cplus/configurator.h>
#include <log4cplus/logger.h>

#include "fixtures/ffmpeg_rtp_sink.h"
#include "media/camera/video_device_manager.h"
#include "media/liveview/video_monitor.h"
#include "rtsp_camera_process.h"
#endif

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

#ifndef UDP_GRO
#define UDP_GRO 104
#endif
constexpr int kUdpGro = UDP_GRO;

double cpuOf(const rusage& r) {
    auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(r.ru_utime) + s(r.ru_stime);
}

double threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

#ifndef ZV_BENCH_NO_PEER

// The session with a stamp at the start of every frame callback that gets packed.
class TimedMonitor : public zvmg::VideoMonitor {
  public:
    void videoDataCallBack(char* data, int len, int code, int reserved) override {
        const auto t0 = Clock::now();
        const auto before = framesPacked();
        VideoMonitor::videoDataCallBack(data, len, code, reserved);
        if (framesPacked() != before && recording) {
            // Local viewers are sent to on this call: its return is the frame's last packet sent.
            const double sent = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            std::lock_guard lock(mutex);
            stamps.push_back(t0);
            sentMs.push_back(sent);
        }
    }
    std::atomic<bool> recording{false};
    std::mutex mutex;
    std::vector<Clock::time_point> stamps;
    std::vector<double> sentMs;
};

// Viewer sockets drained by one thread; the arrival of each frame's marker packet per viewer, keyed by
// RTP timestamp.
class Viewers {
  public:
    explicit Viewers(int count) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < count; ++i) {
            std::uint16_t port = 0;
            int fd = fixtures::bindLoopbackUdp(0, &port);
            // Room for several key frames, so that no frame is lost while the thread drains the others
            // (beyond net.core.rmem_max where the process may).
            int big = 8 << 20;
            if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
            // Segmented sends arrive whole (the segment size beside them): on loopback the receive
            // path of every datagram would otherwise run inside the sender's system call, a cost a
            // viewer on another host never puts on the gateway.
            int one = 1;
            setsockopt(fd, SOL_UDP, kUdpGro, &one, sizeof one);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = static_cast<std::uint32_t>(i);
            epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
            fds_.push_back(fd);
            ports_.push_back(port);
        }
        arrivals_.resize(static_cast<std::size_t>(count));
        thread_ = std::thread([this] { run(); });
    }
    ~Viewers() {
        running_ = false;
        thread_.join();
        for (int fd : fds_) close(fd);
        close(epoll_);
    }
    const std::vector<std::uint16_t>& ports() const { return ports_; }
    double cpu() const { return cpu_.load(); }
    std::vector<std::map<std::uint32_t, Clock::time_point>> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    void record(bool on) { recording_ = on; }

  private:
    void run() {
        std::vector<char> buf(65536);
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        epoll_event events[64];
        while (running_) {
            int n = epoll_wait(epoll_, events, 64, 50);
            const auto now = Clock::now();
            for (int e = 0; e < n; ++e) {
                const auto i = events[e].data.u32;
                for (;;) {
                    iovec io{buf.data(), buf.size()};
                    msghdr h{};
                    h.msg_iov = &io;
                    h.msg_iovlen = 1;
                    h.msg_control = control;
                    h.msg_controllen = sizeof control;
                    const ssize_t len = recvmsg(fds_[i], &h, MSG_DONTWAIT);
                    if (len < 12) break;
                    std::size_t segment = static_cast<std::size_t>(len);
                    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
                        int size = 0;
                        if (c->cmsg_level == SOL_UDP && c->cmsg_type == kUdpGro) {
                            std::memcpy(&size, CMSG_DATA(c), sizeof size);
                            if (size > 0) segment = static_cast<std::size_t>(size);
                        }
                    }
                    if (!recording_) continue;
                    for (std::size_t at = 0; at + 12 <= static_cast<std::size_t>(len); at += segment) {
                        const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + at);
                        if (!(p[1] & 0x80)) continue;
                        std::uint32_t ts = 0;
                        for (int b = 4; b < 8; ++b) ts = (ts << 8) | p[b];
                        std::lock_guard lock(mutex_);
                        arrivals_[i].emplace(ts, now);
                    }
                }
            }
            cpu_ = threadCpu();
        }
    }
    int epoll_ = -1;
    std::vector<int> fds_;
    std::vector<std::uint16_t> ports_;
    std::atomic<bool> running_{true};
    std::atomic<bool> recording_{false};
    std::atomic<double> cpu_{0};
    std::mutex mutex_;
    std::vector<std::map<std::uint32_t, Clock::time_point>> arrivals_;
    std::thread thread_;
};

pid_t spawnQuiet(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

std::unique_ptr<zvmg::JsonObject> localRequest(int i, int port) {
    auto m = std::make_unique<zvmg::JsonObject>();
    m->setHeadString("cmd", "startRealPlay");
    m->setHeadString("reqType", "localType");
    m->setHeadString("sourceIp", "127.0.0.1");
    m->setBodyString("deviceId", "bench-cam");
    m->setBodyString("sessionId", "viewer-" + std::to_string(i));
    m->setBodyString("linkMode", "0");
    m->setBodyString("cuSdp", "m=video 127.0.0.1 " + std::to_string(port));
    return m;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The fields of /proc/<pid>/stat after the command name (which may hold spaces), from the state on;
// empty when the process is gone.
std::string statFields(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return {};
    char text[1024] = {0};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    const char* p = std::strrchr(text, ')');
    return p && p[1] == ' ' ? std::string(p + 2) : std::string();
}

// CPU seconds a process has used so far (user and system: fields 14 and 15, counting the state as 3).
double processCpu(pid_t pid) {
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(statFields(pid).c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2)
        return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// True while the process runs (a zombie has ended).
bool running(pid_t pid) {
    const std::string fields = statFields(pid);
    return !fields.empty() && fields[0] != 'Z' && fields[0] != 'X';
}

void endProcess(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

struct GatewayFigures {
    double cpu = 0;
    std::vector<double> sentMs;     // frame callback to the frame's last packet sent
    std::vector<double> arrivedMs;  // frame callback to its marker packet at the last viewer
};

struct FfmpegRun {
    std::vector<pid_t> pids;
    ~FfmpegRun() {
        for (pid_t pid : pids) endProcess(pid);
    }
    double cpu() const {
        double sum = 0;
        for (pid_t pid : pids)
            if (pid > 0) sum += processCpu(pid);
        return sum;
    }
};

// N processes on the camera, each copying the stream into RTP to one of the given ports.
void startFfmpegs(FfmpegRun& run, const fixture::RtspCamera& cam, const Viewers& sinks) {
    for (std::uint16_t port : sinks.ports())
        run.pids.push_back(spawnQuiet({"ffmpeg", "-nostdin", "-loglevel", "quiet", "-rtsp_transport", "tcp",
                                       "-i", cam.url("/main"), "-c", "copy", "-f", "rtp",
                                       "rtp://127.0.0.1:" + std::to_string(port)}));
}

// One main-stream session with a local engine per viewer, measured over span seconds after a warm-up.
bool measureGateway(int viewers, int span, GatewayFigures& out) {
    Viewers sinks(viewers);
    auto monitor = std::make_unique<TimedMonitor>();
    monitor->setLinkMode(0);
    for (int i = 0; i < viewers; ++i) {
        std::shared_ptr<zvmg::JsonObject> req = localRequest(i, sinks.ports()[i]);
        if (monitor->reqRealPlay(req) != 0) {
            std::printf("viewer %d: the session did not start\n", i);
            return false;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // warm-up: stream open, first key frames

    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const double sinksBefore = sinks.cpu();
    monitor->recording = true;
    sinks.record(true);
    std::this_thread::sleep_for(std::chrono::seconds(span));
    monitor->recording = false;
    sinks.record(false);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // The process's CPU less the viewers' thread; ffmpeg sinks of another run are idle meanwhile.
    out.cpu = cpuOf(after) - cpuOf(before) - (sinks.cpu() - sinksBefore);

    std::vector<Clock::time_point> stamps;
    {
        std::lock_guard lock(monitor->mutex);
        stamps = monitor->stamps;
        out.sentMs = monitor->sentMs;
    }
    monitor.reset();
    // Frame k of the session is the k-th marker the first viewer saw.
    auto arrivals = sinks.arrivals();
    std::size_t k = 0;
    for (const auto& [ts, first] : arrivals[0]) {
        (void)first;
        if (k >= stamps.size()) break;
        Clock::time_point last{};
        bool all = true;
        for (auto& v : arrivals) {
            auto it = v.find(ts);
            if (it == v.end()) {
                all = false;
                break;
            }
            last = std::max(last, it->second);
        }
        if (all) out.arrivedMs.push_back(std::chrono::duration<double, std::milli>(last - stamps[k]).count());
        ++k;
    }
    return true;
}

// The gateway's figures with the camera to itself, then N ffmpeg processes' CPU over as long, then
// the gateway's latency again while the ffmpeg processes run beside it (the machine's load then
// includes theirs; shown for comparison, the target applies to the first).
void run(const fixture::RtspCamera& cam, int viewers, int span) {
    GatewayFigures alone;
    if (!measureGateway(viewers, span, alone)) return;

    double ffmpegCpu = 0;
    GatewayFigures beside;
    {
        Viewers sinks(viewers);
        FfmpegRun ffmpegs;
        startFfmpegs(ffmpegs, cam, sinks);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double before = ffmpegs.cpu();
        std::this_thread::sleep_for(std::chrono::seconds(span));
        ffmpegCpu = ffmpegs.cpu() - before;
        if (!measureGateway(viewers, span, beside)) return;
    }

    std::printf(
        "%3d viewers: gateway %.3f s CPU (%.2f ms/s per viewer), %d ffmpeg %.3f s CPU, ratio %.3f (target <= "
        "0.125 at 16); added latency to last packet sent p50 %.3f ms, p99 %.3f ms (target p99 <= 2 ms), to "
        "last packet arrived p50 %.3f ms, p99 %.3f ms over %zu frames; with the ffmpeg processes running "
        "beside: sent p50 %.3f ms, p99 %.3f ms\n",
        viewers, alone.cpu, alone.cpu * 1000.0 / span / viewers, viewers, ffmpegCpu,
        ffmpegCpu > 0 ? alone.cpu / ffmpegCpu : 0.0, percentile(alone.sentMs, 0.5),
        percentile(alone.sentMs, 0.99), percentile(alone.arrivedMs, 0.5), percentile(alone.arrivedMs, 0.99),
        alone.arrivedMs.size(), percentile(beside.sentMs, 0.5), percentile(beside.sentMs, 0.99));
    std::fflush(stdout);
}

#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef ZV_BENCH_NO_PEER
    (void)argc;
    (void)argv;
    std::puts("bench_liveview_fanout: built without the camera test peer");
    return 0;
#else
    log4cplus::BasicConfigurator logConfig;
    logConfig.configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    signal(SIGPIPE, SIG_IGN);

    int span = argc > 1 ? std::atoi(argv[1]) : 10;
    if (span <= 0) span = 10;

    fixture::RtspCamera::Options o;
    o.kbit = 4000;
    o.pattern = "snow";
    o.shared = true;
    if (argc > 3) {
        o.width = std::atoi(argv[2]);
        o.height = std::atoi(argv[3]);
    } else {
        o.width = 1920;
        o.height = 1080;
    }
    // The camera encodes once for all clients. Its RTSP server can fail an assertion when the first
    // client's PLAY comes before the stream flows, so one client keeps the stream flowing for the whole
    // run, and the camera is started again when that first start fails.
    fixture::RtspCamera cam;
    pid_t anchor = -1;
    for (int attempt = 0; attempt < 5 && anchor <= 0; ++attempt) {
        if (!cam.start(o)) continue;
        anchor = spawnQuiet({"ffmpeg", "-nostdin", "-loglevel", "quiet", "-rtsp_transport", "tcp", "-i",
                             cam.url("/main"), "-c", "copy", "-f", "null", "-"});
        std::this_thread::sleep_for(std::chrono::seconds(3));
        if (anchor > 0 && running(anchor) && running(cam.pid())) break;
        endProcess(anchor);
        anchor = -1;
    }
    if (anchor <= 0) {
        std::puts("the test camera did not start");
        return 1;
    }
    auto record = std::make_shared<zvmg::DeviceTablePo>();
    record->setDevId("bench-cam");
    record->setDevType("IPC");
    record->setDevIp("127.0.0.1");
    record->setMainRtspUri(cam.url("/main"));
    zvmg::VideoDeviceManager::getInstance().addSyncedDevice("bench-cam", record);

    std::printf("camera: main stream of the test camera, %dx%d, 4000 kbit/s, 25 fps; %d s per run\n", o.width,
                o.height, span);
    for (int viewers : {1, 4, 16}) run(cam, viewers, span);
    endProcess(anchor);
    return 0;
#endif
}
