// Live-view fan-out: one test camera stream sent to 1, 4 and 16 local viewers by one live-view session,
// beside as many `ffmpeg -rtsp_transport tcp -i <url> -c copy -f rtp rtp://127.0.0.1:<port>` processes
// reading the same camera at the same time. Prints the gateway's CPU (per viewer), the ffmpeg
// processes' CPU and their ratio (target at 16 viewers: at most 1/8), and the latency the gateway adds
// from the frame callback to the frame's last packet arriving at the last viewer (p50, p99; target
// p99 at most 2 ms).
//
// bench_liveview_fanout [seconds per run] [width height]
// The camera runs at 4 Mbit/s on a noise pattern (the encoder spends its whole bit rate).

#include <fcntl.h>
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
#include "media/video_device_manager.h"
#include "media/video_monitor.h"
#include "rtsp_camera_process.h"
#endif

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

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
            int big = 8 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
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
        char buf[2048];
        epoll_event events[64];
        while (running_) {
            int n = epoll_wait(epoll_, events, 64, 50);
            const auto now = Clock::now();
            for (int e = 0; e < n; ++e) {
                const auto i = events[e].data.u32;
                for (;;) {
                    ssize_t len = recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT);
                    if (len < 12) break;
                    if (!recording_ || !(static_cast<unsigned char>(buf[1]) & 0x80)) continue;
                    std::uint32_t ts = 0;
                    for (int b = 4; b < 8; ++b) ts = (ts << 8) | static_cast<unsigned char>(buf[b]);
                    std::lock_guard lock(mutex_);
                    arrivals_[i].emplace(ts, now);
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

void run(const fixture::RtspCamera& cam, int viewers, int span) {
    Viewers gatewayViewers(viewers), ffmpegViewers(viewers);

    // ffmpeg: one process per viewer on the same camera, copying the stream into RTP.
    std::vector<pid_t> ffmpegs;
    for (int i = 0; i < viewers; ++i)
        ffmpegs.push_back(spawnQuiet({"ffmpeg", "-nostdin", "-loglevel", "quiet", "-rtsp_transport", "tcp",
                                      "-i", cam.url("/main"), "-c", "copy", "-f", "rtp",
                                      "rtp://127.0.0.1:" + std::to_string(ffmpegViewers.ports()[i])}));

    // The gateway: one main-stream session with a local engine per viewer.
    zvmg::LocalPeerEngine::Timings quiet;
    quiet.timeout = std::chrono::hours(1);
    auto monitor = std::make_unique<TimedMonitor>();
    monitor->setLinkMode(0);
    std::vector<std::shared_ptr<zvmg::JsonObject>> requests;
    for (int i = 0; i < viewers; ++i) {
        std::shared_ptr<zvmg::JsonObject> req = localRequest(i, gatewayViewers.ports()[i]);
        if (monitor->reqRealPlay(req) != 0) {
            std::printf("viewer %d: the session did not start\n", i);
            return;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // warm-up: streams open, first key frames

    rusage selfBefore{};
    getrusage(RUSAGE_SELF, &selfBefore);
    const double viewersBefore = gatewayViewers.cpu() + ffmpegViewers.cpu();
    monitor->recording = true;
    gatewayViewers.record(true);
    std::this_thread::sleep_for(std::chrono::seconds(span));
    monitor->recording = false;
    gatewayViewers.record(false);
    rusage selfAfter{};
    getrusage(RUSAGE_SELF, &selfAfter);
    const double viewersCpu = gatewayViewers.cpu() + ffmpegViewers.cpu() - viewersBefore;
    const double gatewayCpu = cpuOf(selfAfter) - cpuOf(selfBefore) - viewersCpu;

    // The ffmpeg processes ran the whole time; their CPU is taken over the same span, scaled from
    // their whole life (warm-up included) by wall time.
    double ffmpegCpu = 0;
    for (pid_t pid : ffmpegs) {
        if (pid <= 0) continue;
        kill(pid, SIGTERM);
        int status = 0;
        rusage r{};
        wait4(pid, &status, 0, &r);
        ffmpegCpu += cpuOf(r);
    }
    const double ffmpegSpan = span + 2.0;  // their life: warm-up plus the measured span
    const double ffmpegPerSpan = ffmpegCpu * span / ffmpegSpan;

    // Latency: frame k of the session is the k-th marker the first viewer saw.
    std::vector<Clock::time_point> stamps;
    std::vector<double> sentMs;
    {
        std::lock_guard lock(monitor->mutex);
        stamps = monitor->stamps;
        sentMs = monitor->sentMs;
    }
    auto arrivals = gatewayViewers.arrivals();
    std::vector<double> latencies;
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
        if (all) latencies.push_back(std::chrono::duration<double, std::milli>(last - stamps[k]).count());
        ++k;
    }
    monitor.reset();

    std::printf(
        "%3d viewers: gateway %.3f s CPU (%.2f ms/s per viewer), %d ffmpeg %.3f s CPU, ratio %.3f "
        "(target <= 0.125 at 16); added latency to last packet sent p50 %.3f ms, p99 %.3f ms (target p99 <= "
        "2 "
        "ms), to last packet arrived p50 %.3f ms, p99 %.3f ms over %zu frames\n",
        viewers, gatewayCpu, gatewayCpu * 1000.0 / span / viewers, viewers, ffmpegPerSpan,
        ffmpegPerSpan > 0 ? gatewayCpu / ffmpegPerSpan : 0.0, percentile(sentMs, 0.5),
        percentile(sentMs, 0.99), percentile(latencies, 0.5), percentile(latencies, 0.99), latencies.size());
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
    fixture::RtspCamera cam;
    if (!cam.start(o)) {
        std::puts("the test camera did not start");
        return 1;
    }
    auto record = std::make_shared<zvmg::DeviceTablePo>();
    record->setDevId("bench-cam");
    record->setDevType("IPC");
    record->setDevIp("127.0.0.1");
    record->setMainRtspUri(cam.url("/main"));
    zvmg::VideoDeviceManager::getInstance().addSyncedDevice("bench-cam", record);

    std::printf("camera: main stream of the test camera, 4000 kbit/s, 25 fps; %d s per run\n", span);
    for (int viewers : {1, 4, 16}) run(cam, viewers, span);
    return 0;
#endif
}
