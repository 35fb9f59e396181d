// Live-view fan-out, side by side: one test camera (1080p, 4 Mbit/s, 25 fps, RTP packets of at most
// 1200 bytes) feeds, at the same time and each to viewer ports of its own,
//   - the gateway: one live-view session with N local viewers (plain UDP) or N internet viewers (libnice
//     test clients over ICE on 127.0.0.1),
//   - N (at most 64) `ffmpeg -rtsp_transport tcp -i URL -c copy -f rtp -pkt_size 1200 rtp://...` processes,
//   - one GStreamer forwarder `gst-launch-1.0 rtspsrc protocols=tcp latency=0 ! multiudpsink sync=false`
//     with the N ports as its clients (the single-process program a user would pick).
// Every program sends 1200-byte packets; viewers are plain sockets (no receive offloads) that take the
// kernel's arrival time of every packet. Viewers look at their sockets every 5 ms instead of sleeping on
// them: on loopback, waking a sleeping receiver is work done in the sender's system call, which real
// viewers do on their own machines. The forwarder and ffmpeg start first, the gateway's sessions once
// their viewers have had a decodable frame; the span opens once the gateway's viewers have too. It reports:
//   - start-up: how long each program took until every viewer of it had a decodable frame (an IDR);
//   - loss: frames a viewer did not get after its own first decodable frame (frames before it, which no
//     decoder there could use, are counted apart);
//   - CPU of each program from its threads' /proc schedstat run times over the span (the gateway: this
//     process less the benchmark's own viewer threads);
//   - latency: the same frame (matched by the last bytes of its marker packet) at the last viewer, the
//     gateway's arrival minus the GStreamer forwarder's (p50, p99);
//   - for local viewers, over a second span right after, the gateway's CPU again beside the send floor (the
//     same frames from one plain socket per viewer, sent at each frame's end by a plain reader of the
//     camera, that reader's sends alone) and the forwarding floor (that reader's whole thread); the
//     gateway's threads and RSS with one viewer and with N.
// Targets are printed beside the figures; CPU targets are against the send floor of the same seconds.
// Points: 1, 16, 64 and 256 local viewers; 1, 16 and 64 internet viewers.
//
// bench_liveview_fanout [seconds per point] [local|internet] [viewers]   (default 10 s, every point;
// `make test` runs it shorter)

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#ifndef ZV_BENCH_NO_PEER
#include <json/json.h>
#include <log4cplus/configurator.h>
#include <log4cplus/logger.h>

#include "core/config.h"
#include "core/database/gateway_db.h"
#include "core/database/param_manager.h"
#include "fixtures/ffmpeg_rtp_sink.h"
#include "fixtures/loopback_peers.h"
#include "holepunch/holepunch.h"
#include "ice_test_client.h"
#include "media/camera/video_device_manager.h"
#include "media/liveview/video_monitor.h"
#include "platform/paths.h"
#include "rtsp_camera_process.h"
#endif

extern char** environ;

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

constexpr int kPacketSize = 1200;
constexpr int kFps = 25;  // the test camera's frame rate
constexpr int kMaxFfmpeg = 64;

#ifndef ZV_BENCH_NO_PEER

std::int64_t realtimeNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The frame a marker packet ends: its last 8 bytes (the tail of the frame's last NAL unit, the same in
// every program's packets of that frame).
std::uint64_t frameKey(const unsigned char* p, std::size_t len) {
    std::uint64_t k = 0;
    std::memcpy(&k, p + len - 8, 8);
    return k;
}

// True when an H.264 RTP packet carries (the start of) an IDR slice: the first packet a decoder joining
// the stream can start from.
bool startsKeyFrame(const unsigned char* p, std::size_t len) {
    if (len < 13 || (p[0] >> 6) != 2) return false;
    std::size_t off = 12 + 4 * static_cast<std::size_t>(p[0] & 0x0f);
    if (p[0] & 0x10) {
        if (len < off + 4) return false;
        off += 4 + 4 * static_cast<std::size_t>((p[off + 2] << 8) | p[off + 3]);
    }
    if (len <= off) return false;
    const int type = p[off] & 0x1f;
    if (type == 5) return true;
    if (type == 28 || type == 29) return len > off + 1 && (p[off + 1] & 0x80) && (p[off + 1] & 0x1f) == 5;
    if (type == 24)  // STAP-A: any aggregated unit
        for (std::size_t q = off + 1; q + 2 < len;) {
            const std::size_t n = static_cast<std::size_t>((p[q] << 8) | p[q + 1]);
            q += 2;
            if (n == 0 || q + n > len) break;
            if ((p[q] & 0x1f) == 5) return true;
            q += n;
        }
    return false;
}

// Arrival times of marker packets per viewer, by frame key, and each viewer's first decodable frame (the
// first one holding an IDR slice). Every packet of a viewer comes from one thread.
struct Arrivals {
    struct Start {
        bool pending = false;  // an IDR packet came; its frame ends at the next marker
        bool found = false;
        std::uint64_t key = 0;
        std::int64_t at = 0;  // arrival of that frame's marker packet
    };
    std::mutex mutex;
    // Frames are kept from just before the span on (first decodable frames always): the gateway shares
    // this process, and its memory is measured before that without these records growing beside it.
    std::atomic<bool> keeping{false};
    std::vector<std::map<std::uint64_t, std::int64_t>> byViewer;
    std::vector<Start> starts;
    explicit Arrivals(std::size_t n) : byViewer(n), starts(n) {}
    // One packet of a viewer; `at` is read only for a marker packet.
    template <class At>
    void packet(std::size_t viewer, const unsigned char* p, std::size_t len, At at) {
        if (len < 20) return;
        Start& s = starts[viewer];
        if (!s.found && !s.pending && startsKeyFrame(p, len)) s.pending = true;
        if (!(p[1] & 0x80)) return;
        const std::uint64_t key = frameKey(p, len);
        const std::int64_t ns = at();
        std::lock_guard lock(mutex);
        if (keeping.load(std::memory_order_relaxed)) byViewer[viewer].emplace(key, ns);
        if (s.pending && !s.found) s = Start{false, true, key, ns};
    }
    // True when every viewer has had a decodable frame; `last` is the latest of those arrivals.
    bool allStarted(std::int64_t* last = nullptr) {
        std::lock_guard lock(mutex);
        std::int64_t latest = 0;
        for (const Start& s : starts) {
            if (!s.found) return false;
            latest = std::max(latest, s.at);
        }
        if (last) *last = latest;
        return true;
    }
};

// Plain UDP viewer sockets in groups (gateway, GStreamer, ffmpeg), drained by a few threads with the
// kernel's receive time of each packet.
class Sinks {
  public:
    enum Group { kGateway = 0, kGst = 1, kFfmpeg = 2, kFloor = 3 };

    Sinks(int gateway, int gst, int ffmpeg, int floor = 0)
        : gw_(static_cast<std::size_t>(gateway)),
          gst_(static_cast<std::size_t>(gst)),
          ff_(static_cast<std::size_t>(ffmpeg)) {
        add(kGateway, gateway);
        add(kGst, gst);
        add(kFfmpeg, ffmpeg);
        add(kFloor, floor);
        // Threads of their own for each program's viewers, which look at their sockets every few
        // milliseconds instead of sleeping on them: on loopback a sender wakes a sleeping receiver inside
        // its own system call, at a cost that depends on whether that thread (and its CPU) happened to be
        // asleep, work that real viewers do on their own machines.
        constexpr std::size_t kThreadsPerGroup = 4;
        for (Group g : {kGateway, kGst, kFfmpeg, kFloor}) {
            const std::size_t first = epolls_.size();
            std::size_t n = 0;
            for (std::size_t i = 0; i < socks_.size(); ++i) {
                if (socks_[i].group != g) continue;
                if (n < kThreadsPerGroup) epolls_.push_back(epoll_create1(EPOLL_CLOEXEC));
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = i;
                epoll_ctl(epolls_[first + n % kThreadsPerGroup], EPOLL_CTL_ADD, socks_[i].fd, &ev);
                ++n;
            }
        }
        tids_ = std::vector<std::atomic<int>>(epolls_.size());
        for (std::size_t i = 0; i < epolls_.size(); ++i)
            threads_.emplace_back([this, i] {
                tids_[i] = static_cast<int>(syscall(SYS_gettid));
                run(epolls_[i]);
            });
        for (auto& tid : tids_)
            while (tid.load() == 0) std::this_thread::yield();
    }
    // The draining threads' ids.
    std::vector<int> tids() const {
        std::vector<int> out;
        for (const auto& tid : tids_) out.push_back(tid.load());
        return out;
    }
    ~Sinks() {
        running_ = false;
        for (auto& t : threads_) t.join();
        for (auto& s : socks_) close(s.fd);
        for (int ep : epolls_) close(ep);
    }
    std::vector<std::uint16_t> ports(Group g) const {
        std::vector<std::uint16_t> out;
        for (const auto& s : socks_)
            if (s.group == g) out.push_back(s.port);
        return out;
    }
    // First decodable frames are found from the start; the gateway's first viewer's frames only while
    // recording.
    void record(bool on) { recording_ = on; }
    // The datagram sizes of each frame the gateway's first viewer got while recording (up to the marker).
    std::vector<std::vector<std::size_t>> gatewayFrames() {
        std::lock_guard lock(framesMutex_);
        return frames_;
    }
    Arrivals& gateway() { return gw_; }
    Arrivals& gst() { return gst_; }
    Arrivals& ffmpeg() { return ff_; }

  private:
    struct Sock {
        int fd;
        std::uint16_t port;
        Group group;
        std::size_t index;  // within its group
    };
    void add(Group g, int n) {
        for (int i = 0; i < n; ++i) {
            std::uint16_t port = 0;
            int fd = fixtures::bindLoopbackUdp(0, &port);
            // Room for several key frames, so no frame is lost while a thread drains the others.
            int big = 8 << 20;
            if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
            socks_.push_back({fd, port, g, static_cast<std::size_t>(i)});
        }
    }
    void run(int ep) {
        std::vector<unsigned char> buf(65536);
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + 64];
        epoll_event events[64];
        while (running_) {
            std::this_thread::sleep_for(kLookEvery);
            const int n = epoll_wait(ep, events, 64, 0);
            for (int e = 0; e < n; ++e) {
                const Sock& s = socks_[events[e].data.u64];
                for (;;) {
                    iovec io{buf.data(), buf.size()};
                    msghdr h{};
                    h.msg_iov = &io;
                    h.msg_iovlen = 1;
                    h.msg_control = control;
                    h.msg_controllen = sizeof control;
                    const ssize_t len = recvmsg(s.fd, &h, MSG_DONTWAIT);
                    if (len < 0) break;
                    if (len < 20 || s.group == kFloor) continue;
                    if (s.group == kGateway && s.index == 0 && recording_) {
                        std::lock_guard lock(framesMutex_);
                        pending_.push_back(static_cast<std::size_t>(len));
                        if (buf[1] & 0x80) frames_.push_back(std::exchange(pending_, {}));
                    }
                    auto at = [&h] {
                        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
                            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                                timespec ts{};
                                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                                return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
                            }
                        return realtimeNs();
                    };
                    Arrivals& group = s.group == kGateway ? gw_ : s.group == kGst ? gst_ : ff_;
                    group.packet(s.index, buf.data(), static_cast<std::size_t>(len), at);
                }
            }
        }
    }
    static constexpr std::chrono::milliseconds kLookEvery{5};
    std::vector<Sock> socks_;
    std::vector<int> epolls_;
    std::vector<std::atomic<int>> tids_;
    std::vector<std::thread> threads_;
    std::atomic<bool> running_{true};
    std::atomic<bool> recording_{false};
    Arrivals gw_, gst_, ff_;
    std::mutex framesMutex_;
    std::vector<std::vector<std::size_t>> frames_;
    std::vector<std::size_t> pending_;
};

pid_t spawnQuiet(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// SIGTERM, then SIGKILL when it has not ended in 2 s (an RTSP client of a camera that stopped sending can
// sit in a read that a SIGTERM does not end).
void endProcess(pid_t pid) {
    if (pid > 0) platform::terminateProcess(pid, std::chrono::milliseconds(2000));
}

bool running(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(f, text);
    const auto p = text.rfind(')');
    return p != std::string::npos && p + 2 < text.size() && text[p + 2] != 'Z' && text[p + 2] != 'X';
}

std::vector<int> tasksOf(pid_t pid) {
    std::vector<int> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(std::atoi(e->d_name));
        closedir(d);
    }
    return out;
}

// Nanoseconds a thread has run (first field of its schedstat); 0 once it is gone.
std::uint64_t taskRunNs(pid_t pid, int tid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    std::uint64_t ns = 0;
    f >> ns;
    return ns;
}

// Run times of the threads of some processes (for this process: all but the excluded ones).
using RunTimes = std::map<std::pair<pid_t, int>, std::uint64_t>;
RunTimes runTimes(const std::vector<pid_t>& pids, const std::set<int>& exclude = {}) {
    RunTimes out;
    for (pid_t pid : pids)
        for (int tid : tasksOf(pid))
            if (!exclude.count(tid)) out[{pid, tid}] = taskRunNs(pid, tid);
    return out;
}
// CPU seconds between two readings; threads made in between count from zero.
double cpuBetween(const RunTimes& before, const RunTimes& after) {
    std::uint64_t sum = 0;
    for (const auto& [key, ns] : after) {
        auto it = before.find(key);
        const std::uint64_t from = it == before.end() ? 0 : it->second;
        if (ns > from) sum += ns - from;
    }
    return static_cast<double>(sum) / 1e9;
}

std::set<int> ownTasks() {
    const auto v = tasksOf(getpid());
    return {v.begin(), v.end()};
}

long vmRssKb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The cloud connection as the session sees it: the answers, by session id.
class CloudAnswers : public zvmg::ISend {
  public:
    int sendData(const char* data, int len, const char*, int) override {
        Json::Value v;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        if (reader->parse(data, data + len, &v, &errors)) {
            std::lock_guard lock(mutex_);
            sdps_[v["data"][0]["sessionId"].asString()] = v["data"][0]["asuSdp"].asString();
        }
        return 0;
    }
    std::string sdp(const std::string& sessionId) {
        std::lock_guard lock(mutex_);
        auto it = sdps_.find(sessionId);
        return it == sdps_.end() ? std::string() : it->second;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::string> sdps_;
};

std::unique_ptr<zvmg::JsonObject> request(int i, bool internet, const std::string& sdp) {
    auto m = std::make_unique<zvmg::JsonObject>();
    m->setHeadString("cmd", "startRealPlay");
    m->setHeadString("reqType", internet ? "cloudType" : "localType");
    m->setHeadString("sourceIp", "127.0.0.1");
    m->setBodyString("deviceId", "bench-cam");
    m->setBodyString("sessionId", "viewer-" + std::to_string(i));
    m->setBodyString("linkMode", "0");
    m->setBodyString("cuSdp", sdp);
    return m;
}

// What ConcurrentFloors measured.
struct Floor {
    double cpu = 0;
    double sendsPerFrame = 0, datagramsPerFrame = 0;
};

// A group's viewers over the span, each judged from its first decodable frame on.
struct GroupFigures {
    int frames = 0;       // frames that reached at least one viewer of the group
    int missing = 0;      // of those, frames a viewer did not get after its first decodable frame
    int beforeStart = 0;  // frames a viewer did not get because its first decodable frame came later
};

struct Point {
    double gatewayCpu = 0, gstCpu = 0, ffmpegCpu = 0;
    int ffmpegs = 0;                // ffmpeg processes run
    std::vector<double> latencyMs;  // gateway minus GStreamer, same frame at the last viewer
    GroupFigures gateway, gst, ffmpeg;
    // Seconds from a program's start (the gateway: the first viewer's request) until every viewer of it
    // has had a decodable frame; negative when some viewer never had one.
    double gatewayStartup = -1, gstStartup = -1, ffmpegStartup = -1;
    double cameraCpu = 0;                 // the test camera's CPU over the span
    Floor floor;                          // local only: the sends of ConcurrentFloors
    Floor forwarding;                     // local only: the whole thread of ConcurrentFloors (cpu only)
    std::string floorsBroken;             // why the floors could not be measured
    double gatewayDatagramsPerFrame = 0;  // what the gateway's first viewer got
    double gatewayCpuBesideFloors = 0;    // local only: over the floors' span
    int threadsOne = 0, threadsAll = 0;
    long rssOneKb = 0, rssAllKb = 0;
    // Why the point cannot be judged (set up failed, a program ended, too few frames); empty when it can.
    std::string broken;
};

// The frames of a group whose first arrival lies in [from, to). A frame some viewer lacks counts as
// missing only when it came after that viewer's first decodable frame (frames before it no decoder of
// that viewer could use). Returns the last arrival over the viewers of every frame all of them got.
std::map<std::uint64_t, std::int64_t> judge(Arrivals& a, std::int64_t from, std::int64_t to,
                                            GroupFigures& out) {
    std::lock_guard lock(a.mutex);
    std::map<std::uint64_t, std::int64_t> first, complete;
    for (const auto& v : a.byViewer)
        for (const auto& [key, at] : v) {
            auto [it, added] = first.emplace(key, at);
            if (!added) it->second = std::min(it->second, at);
        }
    // Each viewer's first decodable frame, placed by its first arrival in the group (the order frames went
    // out), so that a frame is compared with it at the same viewer of the group.
    std::vector<std::int64_t> startAt(a.byViewer.size(), std::numeric_limits<std::int64_t>::max());
    for (std::size_t v = 0; v < a.starts.size(); ++v)
        if (a.starts[v].found) {
            auto it = first.find(a.starts[v].key);
            startAt[v] = it != first.end() ? it->second : a.starts[v].at;
        }
    for (const auto& [key, at] : first) {
        if (at < from || at >= to) continue;
        ++out.frames;
        bool missing = false, early = false;
        std::int64_t last = 0;
        for (std::size_t v = 0; v < a.byViewer.size(); ++v) {
            auto it = a.byViewer[v].find(key);
            if (it != a.byViewer[v].end())
                last = std::max(last, it->second);
            else if (at < startAt[v])
                early = true;
            else
                missing = true;
        }
        if (missing)
            ++out.missing;
        else if (early)
            ++out.beforeStart;
        else
            complete.emplace(key, last);
    }
    return complete;
}

// The same frame at the last viewer of each group: the gateway's arrival minus the forwarder's, over the
// frames every viewer of both got.
std::vector<double> latencies(const std::map<std::uint64_t, std::int64_t>& gw,
                              const std::map<std::uint64_t, std::int64_t>& gst) {
    std::vector<double> out;
    for (const auto& [key, at] : gw) {
        auto it = gst.find(key);
        if (it != gst.end()) out.push_back(static_cast<double>(at - it->second) / 1e6);
    }
    return out;
}

// Seconds from `since` (realtime ns) until every viewer of a group had a decodable frame; -1 when not all
// did.
double startup(Arrivals& a, std::int64_t since) {
    std::int64_t last = 0;
    if (!a.allStarted(&last)) return -1;
    return static_cast<double>(std::max<std::int64_t>(0, last - since)) / 1e9;
}

// Waits until every viewer of a group has had a decodable frame; false at the deadline.
bool waitStarted(Arrivals& a, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!a.allStarted()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Datagrams sent to a set of viewer sockets straight from plain sockets: each frame to each viewer in one
// sendmmsg, every run of equal datagrams (ending in at most one shorter) as one segmented send from one
// buffer, the least work the kernel can be given for them.
class FloorSender {
  public:
    struct Send {
        std::size_t count, bytes, segment;
    };
    using Plan = std::vector<Send>;

    explicit FloorSender(const std::vector<std::uint16_t>& ports) {
        for (std::uint16_t p : ports) {
            fds_.push_back(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            to_.push_back(fixtures::loopback(p));
        }
    }
    ~FloorSender() {
        for (int fd : fds_) close(fd);
    }
    FloorSender(const FloorSender&) = delete;
    FloorSender& operator=(const FloorSender&) = delete;

    // The sends of one frame of datagrams of these sizes.
    static Plan plan(const std::vector<std::size_t>& frame) {
        Plan out;
        for (std::size_t k = 0; k < frame.size();) {
            Send m{1, frame[k], frame[k]};
            ++k;
            while (k < frame.size() && m.count < 64 && frame[k] <= m.segment && m.bytes + frame[k] <= 65000) {
                m.bytes += frame[k];
                ++m.count;
                if (frame[k++] < m.segment) break;
            }
            out.push_back(m);
        }
        return out;
    }
    void send(const Plan& plan) {
        for (std::size_t v = 0; v < fds_.size(); ++v) {
            msgs_.assign(plan.size(), mmsghdr{});
            iovs_.resize(plan.size());
            controls_.resize(plan.size());
            for (std::size_t i = 0; i < plan.size(); ++i) {
                iovs_[i] = iovec{bytes_.data(), plan[i].bytes};
                msghdr& m = msgs_[i].msg_hdr;
                m.msg_name = &to_[v];
                m.msg_namelen = sizeof to_[v];
                m.msg_iov = &iovs_[i];
                m.msg_iovlen = 1;
                if (plan[i].count > 1) {
                    std::memset(controls_[i].bytes, 0, sizeof controls_[i].bytes);
                    m.msg_control = controls_[i].bytes;
                    m.msg_controllen = sizeof controls_[i].bytes;
                    cmsghdr* c = CMSG_FIRSTHDR(&m);
                    c->cmsg_level = SOL_UDP;
                    c->cmsg_type = UDP_SEGMENT;
                    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                    const auto size = static_cast<std::uint16_t>(plan[i].segment);
                    std::memcpy(CMSG_DATA(c), &size, sizeof size);
                }
            }
            sendmmsg(fds_[v], msgs_.data(), static_cast<unsigned>(msgs_.size()), MSG_DONTWAIT);
        }
    }

  private:
    struct Control {
        alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
    };
    std::vector<int> fds_;
    std::vector<sockaddr_in> to_;
    std::vector<char> bytes_ = std::vector<char>(65536, 'x');
    std::vector<mmsghdr> msgs_;
    std::vector<iovec> iovs_;
    std::vector<Control> controls_;
};

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A plain RTSP session over TCP by hand (DESCRIBE, SETUP interleaved, PLAY), then one blocking read of up to
// 256 KiB per wake-up, frames told apart by the marker bit only: the least reading any forwarder of this
// camera does. Every call has a 2 s deadline.
class PlainRtspReader {
  public:
    ~PlainRtspReader() {
        if (fd_ >= 0) close(fd_);
    }
    bool open(const std::string& url, std::string& why) {
        const std::size_t hostAt = url.find("://"), colon = url.find(':', hostAt + 3),
                          slash = url.find('/', hostAt + 3);
        if (hostAt == std::string::npos || colon == std::string::npos || slash == std::string::npos) {
            why = "unusable URL";
            return false;
        }
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{2, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        const sockaddr_in to =
            fixtures::loopback(std::atoi(url.substr(colon + 1, slash - colon - 1).c_str()));
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            why = std::string("connect: ") + std::strerror(errno);
            return false;
        }
        Response r;
        if (!request("DESCRIBE " + url + " RTSP/1.0\r\nAccept: application/sdp\r\n", r, why)) return false;
        const std::size_t video = r.body.find("m=video");
        const std::size_t control = r.body.find("a=control:", video == std::string::npos ? 0 : video);
        if (control == std::string::npos) {
            why = "no video track in the description";
            return false;
        }
        std::string track = r.body.substr(control + 10, r.body.find_first_of("\r\n", control) - control - 10);
        if (track.rfind("rtsp://", 0) != 0) {
            std::string base = header(r, "content-base");
            if (base.empty()) base = url;
            if (base.back() != '/') base += '/';
            track = base + track;
        }
        if (!request("SETUP " + track + " RTSP/1.0\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", r,
                     why))
            return false;
        std::string session = header(r, "session");
        session = session.substr(0, session.find(';'));
        return request("PLAY " + url + " RTSP/1.0\r\nSession: " + session + "\r\nRange: npt=0.000-\r\n", r,
                       why);
    }
    // Reads on until the end (marker packet) of the next video frame, with the sizes of that frame's RTP
    // packets from the last frame end on; false when the stream fails.
    bool nextFrameEnd(std::vector<std::size_t>& sizes) {
        sizes.clear();
        for (;;) {
            while (have_ - pos_ >= 4 && buf_[pos_] == '$') {
                const std::size_t size = (static_cast<std::size_t>(buf_[pos_ + 2]) << 8) | buf_[pos_ + 3];
                if (have_ - pos_ - 4 < size) break;
                const bool video = buf_[pos_ + 1] == 0 && size >= 12;
                const bool marker = video && (buf_[pos_ + 5] & 0x80);
                if (video) sizes.push_back(size);
                pos_ += 4 + size;
                if (marker) return true;
            }
            if (have_ - pos_ >= 4 && buf_[pos_] != '$') {
                Response ignored;  // a request or an answer of the camera in between
                std::string why;
                if (!readResponse(ignored, why)) return false;
                continue;
            }
            if (!fill()) return false;
        }
    }

    // Ends a read in progress and every later one (from another thread).
    void interrupt() {
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    }

  private:
    struct Response {
        std::string head, body;
    };
    static std::string header(const Response& r, const std::string& lowerName) {
        std::string lower = r.head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t at = lower.find("\r\n" + lowerName + ":");
        if (at == std::string::npos) return {};
        std::size_t from = at + 3 + lowerName.size();
        while (from < r.head.size() && r.head[from] == ' ') ++from;
        return r.head.substr(from, r.head.find("\r\n", from) - from);
    }
    // Keeps what is left of the buffer and reads once more; false on an error, the end or the deadline.
    bool fill() {
        if (pos_ > 0) {
            std::memmove(buf_.data(), buf_.data() + pos_, have_ - pos_);
            have_ -= pos_;
            pos_ = 0;
        }
        if (have_ == buf_.size()) return false;
        const ssize_t n = recv(fd_, buf_.data() + have_, buf_.size() - have_, 0);
        if (n <= 0) return false;
        have_ += static_cast<std::size_t>(n);
        return true;
    }
    bool readResponse(Response& r, std::string& why) {
        for (;;) {
            const char* from = reinterpret_cast<const char*>(buf_.data() + pos_);
            const std::string_view view(from, have_ - pos_);
            const std::size_t end = view.find("\r\n\r\n");
            if (end != std::string::npos) {
                r.head.assign(view.substr(0, end + 2));
                const std::size_t length =
                    static_cast<std::size_t>(std::atol(header(r, "content-length").c_str()));
                if (view.size() >= end + 4 + length) {
                    r.body.assign(view.substr(end + 4, length));
                    pos_ += end + 4 + length;
                    return true;
                }
            }
            if (!fill()) {
                why = "the camera's answer did not come";
                return false;
            }
        }
    }
    bool request(const std::string& text, Response& r, std::string& why) {
        const std::string whole = text + "CSeq: " + std::to_string(++cseq_) + "\r\n\r\n";
        if (::send(fd_, whole.data(), whole.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(whole.size())) {
            why = std::string("send: ") + std::strerror(errno);
            return false;
        }
        if (!readResponse(r, why)) return false;
        if (r.head.find(" 200 ") == std::string::npos) {
            why = "the camera answered " + r.head.substr(0, r.head.find('\r'));
            return false;
        }
        return true;
    }
    std::atomic<int> fd_{-1};  // interrupt() reads it from another thread
    int cseq_ = 0;
    std::vector<unsigned char> buf_ = std::vector<unsigned char>(256 * 1024);
    std::size_t have_ = 0, pos_ = 0;
};

// The floors, measured beside the gateway: a plain reader of the same camera (PlainRtspReader) on a
// thread of its own sends every frame it reads, at that frame's end, to viewer sockets of its own (as many
// as the gateway's) from one plain socket per viewer, the camera's RTP packets as they came. The CPU of
// those sends alone is the send floor: the same frames sent at the same moments as every forwarder sends
// them, less the reading. The whole thread's CPU is the forwarding floor: the least any forwarder of this
// camera spends, reading included. Viewers that look now and then make both independent of which sender
// reaches a receiver first.
class ConcurrentFloors {
  public:
    ConcurrentFloors(const std::string& url, int viewers)
        : sinks_(0, 0, 0, viewers), sender_(sinks_.ports(Sinks::kFloor)) {
        thread_ = std::thread([this, url] { run(url); });
    }
    ~ConcurrentFloors() {
        stop_ = true;
        reader_.interrupt();
        thread_.join();
    }
    ConcurrentFloors(const ConcurrentFloors&) = delete;
    ConcurrentFloors& operator=(const ConcurrentFloors&) = delete;

    // Until the reader is past its first frame; false (and why) when it will not be.
    bool waitStarted(std::string& why) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [this] { return started_ || !why_.empty(); });
        why = started_ ? std::string() : why_.empty() ? "the camera's stream did not come" : why_;
        return started_;
    }
    // The reader thread's id (once it runs).
    int tid() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return tid_ > 0; });
        return tid_;
    }
    // Every thread of the floors: the reader and its viewers' draining threads.
    std::vector<int> tids() {
        std::vector<int> out = sinks_.tids();
        out.push_back(tid());
        return out;
    }
    // Frames whose sends start while measuring count in sends().
    void measure(bool on) { measuring_ = on; }
    // The sends of the measured frames; cpu 0 (and why) when the stream failed meanwhile.
    Floor sends(std::string& why) {
        std::lock_guard lock(mutex_);
        Floor out;
        why = why_;
        if (!why_.empty() || frames_ == 0) return out;
        out.cpu = sendsCpu_;
        out.sendsPerFrame = static_cast<double>(sends_) / static_cast<double>(frames_);
        out.datagramsPerFrame = static_cast<double>(datagrams_) / static_cast<double>(frames_);
        return out;
    }

  private:
    void run(const std::string& url) {
        {
            std::lock_guard lock(mutex_);
            tid_ = static_cast<int>(syscall(SYS_gettid));
        }
        cv_.notify_all();
        std::string why;
        std::vector<std::size_t> frame;
        if (!reader_.open(url, why) || !reader_.nextFrameEnd(frame)) {
            fail(why.empty() ? "the camera's stream did not come" : why);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            started_ = true;
        }
        cv_.notify_all();
        while (!stop_) {
            if (!reader_.nextFrameEnd(frame)) {
                if (!stop_) fail("the camera's stream ended");
                return;
            }
            const FloorSender::Plan plan = FloorSender::plan(frame);
            const bool counted = measuring_;
            const double t0 = counted ? threadCpuSeconds() : 0;
            sender_.send(plan);
            if (!counted) continue;
            const double cpu = threadCpuSeconds() - t0;
            std::lock_guard lock(mutex_);
            sendsCpu_ += cpu;
            sends_ += plan.size();
            datagrams_ += frame.size();
            ++frames_;
        }
    }
    void fail(const std::string& why) {
        {
            std::lock_guard lock(mutex_);
            why_ = why;
        }
        cv_.notify_all();
    }

    Sinks sinks_;
    FloorSender sender_;
    PlainRtspReader reader_;
    std::atomic<bool> stop_{false}, measuring_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    int tid_ = 0;
    bool started_ = false;
    std::string why_;
    double sendsCpu_ = 0;
    std::size_t sends_ = 0, datagrams_ = 0, frames_ = 0;
    std::thread thread_;
};

// Why a measured point cannot be judged; empty when it can. Every program must have got most of the span's
// frames: a figure over a handful of frames, or CPU of a program that had nothing to send, says nothing.
std::string whyNotJudged(const Point& pt, int span, bool gstRunning, bool cameraRunning) {
    const int expected = span * kFps;
    if (!cameraRunning) return "the test camera ended";
    if (pt.cameraCpu < 0.02 * span)
        return "the test camera stopped encoding (" + std::to_string(pt.gateway.frames) +
               " frames at the gateway's viewers)";
    if (!gstRunning) return "the GStreamer forwarder ended early";
    if (pt.gateway.frames == 0 && pt.gst.frames == 0)
        return "no viewer got a frame: the test camera stopped sending";
    if (pt.gateway.frames == 0) return "the gateway's viewers got no frame";
    if (pt.gst.frames == 0) return "the GStreamer forwarder's viewers got no frame";
    if (static_cast<int>(pt.latencyMs.size()) * 2 < expected)
        return "only " + std::to_string(pt.latencyMs.size()) + " of about " + std::to_string(expected) +
               " frames reached every viewer of both (gateway's viewers got " +
               std::to_string(pt.gateway.frames) + ", the forwarder's " + std::to_string(pt.gst.frames) + ")";
    return {};
}

// The floors' span: a second span of the same length right after the first, with the gateway still
// sending. ConcurrentFloors run beside it and the gateway's CPU is taken again, so that it and the floors are
// measured over the same seconds. The other figures come from the first span, without them: a second reader
// of the camera in this process made the gateway's frames reach its viewers up to 3 ms later now and then.
void floorSpan(Point& pt, const std::string& url, int viewers, int span, std::set<int>& bench, Sinks& sinks) {
    ConcurrentFloors floors(url, viewers);
    // Its threads are the benchmark's, whether or not it got going.
    for (int tid : floors.tids()) bench.insert(tid);
    if (!floors.waitStarted(pt.floorsBroken)) return;
    const int tid = floors.tid();
    const RunTimes gw0 = runTimes({getpid()}, bench);
    const std::uint64_t floor0 = taskRunNs(getpid(), tid);
    floors.measure(true);
    std::this_thread::sleep_for(std::chrono::seconds(span));
    floors.measure(false);
    const std::uint64_t floor1 = taskRunNs(getpid(), tid);
    pt.gatewayCpuBesideFloors = cpuBetween(gw0, runTimes({getpid()}, bench));
    pt.floor = floors.sends(pt.floorsBroken);
    if (pt.floor.cpu > 0) pt.forwarding.cpu = static_cast<double>(floor1 - floor0) / 1e9;
    const auto frames = sinks.gatewayFrames();
    std::size_t datagrams = 0;
    for (const auto& f : frames) datagrams += f.size();
    if (!frames.empty())
        pt.gatewayDatagramsPerFrame = static_cast<double>(datagrams) / static_cast<double>(frames.size());
}

Point runPoint(const fixture::RtspCamera& cam, int viewers, bool internet, int span) {
    Point pt;
    const std::string url = cam.url("/main");
    const std::set<int> before = ownTasks();
    // Internet viewers are libnice clients in this process; local ones are plain sockets.
    // More ffmpeg processes than kMaxFfmpeg starve the camera's encoder on an 8-core machine (its frame rate
    // falls, and with it every program's work): past that the single-process forwarder is the comparison.
    pt.ffmpegs = std::min(viewers, kMaxFfmpeg);
    Sinks sinks(internet ? 0 : viewers, viewers, pt.ffmpegs);
    std::vector<std::unique_ptr<fixtures::IceTestClient>> clients;
    std::unique_ptr<Arrivals> iceArrivals;
    std::vector<std::string> offers;
    if (internet) {
        iceArrivals = std::make_unique<Arrivals>(static_cast<std::size_t>(viewers));
        for (int i = 0; i < viewers; ++i) {
            clients.push_back(std::make_unique<fixtures::IceTestClient>(1));
            offers.push_back(clients.back()->localSdp());
        }
    }
    // The benchmark's own threads: viewers and ICE clients, not the gateway's.
    std::set<int> bench;
    for (int tid : ownTasks())
        if (!before.count(tid)) bench.insert(tid);
    bench.insert(static_cast<int>(syscall(SYS_gettid)));

    // The GStreamer forwarder and the ffmpeg processes, each to their own viewer ports, first and until
    // each of their viewers has had a decodable frame: many ffmpeg starting at once hold up the camera's
    // encoder, which would stretch the gateway's wait for a key frame.
    const std::int64_t programsStart = realtimeNs();
    std::string clientsArg;
    for (std::uint16_t p : sinks.ports(Sinks::kGst))
        clientsArg += (clientsArg.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(p);
    const pid_t gst = spawnQuiet({"gst-launch-1.0", "-q", "rtspsrc", "location=" + url, "protocols=tcp",
                                  "latency=0", "!", "multiudpsink", "sync=false", "clients=" + clientsArg});
    std::vector<pid_t> ffmpegs;
    for (std::uint16_t p : sinks.ports(Sinks::kFfmpeg))
        ffmpegs.push_back(spawnQuiet({"ffmpeg", "-nostdin", "-loglevel", "quiet", "-rtsp_transport", "tcp",
                                      "-i", url, "-c", "copy", "-f", "rtp", "-pkt_size",
                                      std::to_string(kPacketSize), "rtp://127.0.0.1:" + std::to_string(p)}));
    auto cleanup = [&] {
        // All asked at once: hundreds of ffmpeg end together instead of one after another.
        if (gst > 0) kill(gst, SIGTERM);
        for (pid_t p : ffmpegs)
            if (p > 0) kill(p, SIGTERM);
        endProcess(gst);
        for (pid_t p : ffmpegs) endProcess(p);
    };
    if (gst <= 0) {
        pt.broken = "gst-launch-1.0 cannot be started (gstreamer1.0-tools; scripts/setup installs it)";
        cleanup();
        return pt;
    }

    waitStarted(sinks.gst(), std::chrono::seconds(30));
    waitStarted(sinks.ffmpeg(), std::chrono::seconds(30));
    pt.gstStartup = startup(sinks.gst(), programsStart);
    pt.ffmpegStartup = startup(sinks.ffmpeg(), programsStart);

    const std::int64_t gatewayStart = realtimeNs();
    auto monitor = std::make_unique<zvmg::VideoMonitor>();
    monitor->setLinkMode(0);
    auto answers = std::make_shared<CloudAnswers>();
    monitor->setCloudSender(answers);
    const auto gwPorts = sinks.ports(Sinks::kGateway);
    for (int i = 0; i < viewers; ++i) {
        const std::string sdp = internet ? offers[static_cast<std::size_t>(i)]
                                         : "m=video 127.0.0.1 " + std::to_string(gwPorts[i]);
        std::shared_ptr<zvmg::JsonObject> req = request(i, internet, sdp);
        if (monitor->reqRealPlay(req) != 0) {
            pt.broken = "the gateway's session for viewer " + std::to_string(i) + " did not start";
            cleanup();
            return pt;
        }
        if (i == 0 && !internet) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            pt.threadsOne = static_cast<int>(ownTasks().size() - bench.size());
            pt.rssOneKb = vmRssKb();
        }
    }
    if (internet) {
        for (int i = 0; i < viewers; ++i) {
            const std::string id = "viewer-" + std::to_string(i);
            std::string answer;
            for (int w = 0; w < 200 && (answer = answers->sdp(id)).empty(); ++w)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            auto& c = *clients[static_cast<std::size_t>(i)];
            Arrivals* arrivals = iceArrivals.get();
            // Kernel arrival stamps, as the plain sockets of the other programs' viewers take them, and
            // looked at every few milliseconds as those are.
            c.observe(
                [arrivals, i](int, const char* data, std::size_t len, std::int64_t arrivalNs) {
                    arrivals->packet(static_cast<std::size_t>(i),
                                     reinterpret_cast<const unsigned char*>(data), len,
                                     [arrivalNs] { return arrivalNs > 0 ? arrivalNs : realtimeNs(); });
                },
                true);
            if (answer.empty() || c.setRemoteSdp(answer) <= 0) {
                pt.broken = "internet viewer " + std::to_string(i) + " got no usable answer";
                cleanup();
                return pt;
            }
        }
        for (auto& c : clients)
            if (!c->waitReady(std::chrono::seconds(20))) {
                pt.broken = "an internet viewer did not get ready";
                cleanup();
                return pt;
            }
    }
    // Warm-up: every viewer of the gateway past its first decodable frame, and a second more so that the
    // span holds no session's start.
    Arrivals& gwArrivals = internet ? *iceArrivals : sinks.gateway();
    waitStarted(gwArrivals, std::chrono::seconds(20));
    pt.gatewayStartup = startup(gwArrivals, gatewayStart);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!internet) {
        pt.threadsAll = static_cast<int>(ownTasks().size() - bench.size());
        pt.rssAllKb = vmRssKb();
    }

    const RunTimes gw0 = runTimes({getpid()}, bench), gst0 = runTimes({gst}), ff0 = runTimes(ffmpegs),
                   cam0 = runTimes({cam.pid()});
    for (Arrivals* a : {&sinks.gateway(), &sinks.gst(), &sinks.ffmpeg(), iceArrivals.get()})
        if (a) a->keeping = true;
    sinks.record(true);
    const std::int64_t spanFrom = realtimeNs();
    std::this_thread::sleep_for(std::chrono::seconds(span));
    const std::int64_t spanTo = realtimeNs();
    sinks.record(false);
    const RunTimes gw1 = runTimes({getpid()}, bench), gst1 = runTimes({gst}), ff1 = runTimes(ffmpegs),
                   cam1 = runTimes({cam.pid()});
    // The span's last frames reach every viewer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pt.gatewayCpu = cpuBetween(gw0, gw1);
    pt.gstCpu = cpuBetween(gst0, gst1);
    pt.ffmpegCpu = cpuBetween(ff0, ff1);
    pt.cameraCpu = cpuBetween(cam0, cam1);
    for (auto& c : clients) c->observe([](int, const char*, std::size_t, std::int64_t) {});
    const auto gwComplete = judge(gwArrivals, spanFrom, spanTo, pt.gateway);
    const auto gstComplete = judge(sinks.gst(), spanFrom, spanTo, pt.gst);
    judge(sinks.ffmpeg(), spanFrom, spanTo, pt.ffmpeg);
    pt.latencyMs = latencies(gwComplete, gstComplete);
    pt.broken = whyNotJudged(pt, span, running(gst), running(cam.pid()));
    if (!internet && pt.broken.empty()) floorSpan(pt, url, viewers, span, bench, sinks);
    monitor.reset();
    clients.clear();
    cleanup();
    return pt;
}

// The shared test camera and its anchor: one client that keeps the stream flowing for the whole run, so
// that no point's clients start it. Its RTSP server can fail an assertion when the first client's PLAY comes
// before the stream flows: the camera is started again when that first start fails.
class Camera {
  public:
    explicit Camera(fixture::RtspCamera::Options o) : options_(std::move(o)) {}
    ~Camera() { stop(); }
    bool start() {
        stop();
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (!cam_.start(options_)) continue;
            anchor_ = spawnQuiet({"ffmpeg", "-nostdin", "-loglevel", "quiet", "-rtsp_transport", "tcp", "-i",
                                  cam_.url("/main"), "-c", "copy", "-f", "null", "-"});
            std::this_thread::sleep_for(std::chrono::seconds(3));
            if (anchor_ > 0 && running(anchor_) && running(cam_.pid())) return true;
            stop();
        }
        return false;
    }
    void stop() {
        endProcess(anchor_);
        anchor_ = -1;
        cam_.stop();
    }
    // True while the camera encodes and its anchor reads: both use CPU over a second. A camera that stalled
    // encodes nothing, and a reader of a silent stream sleeps.
    bool flowing() const {
        if (anchor_ <= 0 || !running(anchor_) || !running(cam_.pid())) return false;
        const RunTimes cam0 = runTimes({cam_.pid()}), anchor0 = runTimes({anchor_});
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return cpuBetween(cam0, runTimes({cam_.pid()})) > 0.02 &&
               cpuBetween(anchor0, runTimes({anchor_})) > 0.0005;
    }
    const fixture::RtspCamera& rtsp() const { return cam_; }

  private:
    fixture::RtspCamera::Options options_;
    fixture::RtspCamera cam_;
    pid_t anchor_ = -1;
};

// The gateway's record of the bench camera, at the camera's current address.
void registerCamera(const fixture::RtspCamera& cam) {
    auto record = std::make_shared<zvmg::DeviceTablePo>();
    record->setDevId("bench-cam");
    record->setDevType("IPC");
    record->setDevIp("127.0.0.1");
    record->setMainRtspUri(cam.url("/main"));
    auto& devices = zvmg::VideoDeviceManager::getInstance();
    devices.removeSyncedDevice("bench-cam");
    devices.addSyncedDevice("bench-cam", record);
}

const char* verdict(bool met) {
    return met ? "met" : "NOT met";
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
    const std::string only = argc > 2 ? argv[2] : "";
    const int onlyViewers = argc > 3 ? std::atoi(argv[3]) : 0;

    // A program directory of its own: the internet sessions read their (empty) STUN/TURN parameters.
    char dirTemplate[] = "/tmp/bench_fanout_XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        std::puts("no temporary directory");
        return 1;
    }
    const std::string dir = dirTemplate;
    platform::setProgramDir(dir);
    zvmg::resetConfigForTest();
    zvmg::getSignalServerUrl();
    zvmg::ParamManager::getInstance().resetForTest();
    zvmg::GatewayDb::getInstance().initDatabase();
    {
        zvmg::JsonObject params;  // a stored row without STUN or TURN server: host candidates only
        params.setBodyString("nodeId", "bench-gw");
        zvmg::ParamManager::getInstance().setServerParams(&params);
    }
    holepunch::init();
    holepunch::Settings ice;
    ice.localAddresses = {"127.0.0.1"};
    holepunch::setSettings(ice);

    fixture::RtspCamera::Options o;
    o.kbit = 4000;
    o.pattern = "snow";
    o.shared = true;
    o.width = 1920;
    o.height = 1080;
    o.mtu = kPacketSize;
    // The camera encodes once for all clients.
    Camera camera(o);
    if (!camera.start()) {
        std::puts("the test camera did not start");
        return 1;
    }
    registerCamera(camera.rtsp());

    std::printf(
        "camera: main stream of the test camera, %dx%d, 4000 kbit/s, 25 fps, RTP packets up to %d bytes; "
        "the gateway, N ffmpeg and one GStreamer forwarder at the same time; %d s per point\n",
        o.width, o.height, kPacketSize, span);
    std::map<std::pair<bool, int>, Point> points;
    for (bool internet : {false, true}) {
        if ((internet && only == "local") || (!internet && only == "internet")) continue;
        for (int viewers : {1, 16, 64, 256}) {
            if (onlyViewers > 0 && viewers != onlyViewers) continue;
            // 256 libnice clients in this process would measure the clients more than the gateway.
            if (internet && viewers > 64) continue;
            const char* kind = internet ? "internet" : "local   ";
            // A point after one that stalled or ended the camera starts on a camera that flows again.
            if (!camera.flowing()) {
                std::printf("the test camera stopped sending; starting it again\n");
                if (camera.start()) registerCamera(camera.rtsp());
            }
            Point pt;
            if (camera.flowing())
                pt = runPoint(camera.rtsp(), viewers, internet, span);
            else
                pt.broken = "the test camera could not be started again";
            points[{internet, viewers}] = pt;
            auto seconds = [](double s) {
                return s < 0 ? std::string("not all") : std::to_string(s).substr(0, 4) + " s";
            };
            if (pt.broken.empty() || pt.gateway.frames + pt.gst.frames > 0)
                std::printf(
                    "%s %3d viewers: start-up until every viewer had a decodable frame: gateway %s, "
                    "GStreamer "
                    "%s, "
                    "ffmpeg %s; frames lost after a viewer's first decodable frame: gateway %d of %d, "
                    "GStreamer "
                    "%d of "
                    "%d, ffmpeg %d of %d (missed before a viewer's first decodable frame: %d, %d, %d)\n",
                    kind, viewers, seconds(pt.gatewayStartup).c_str(), seconds(pt.gstStartup).c_str(),
                    seconds(pt.ffmpegStartup).c_str(), pt.gateway.missing, pt.gateway.frames, pt.gst.missing,
                    pt.gst.frames, pt.ffmpeg.missing, pt.ffmpeg.frames, pt.gateway.beforeStart,
                    pt.gst.beforeStart, pt.ffmpeg.beforeStart);
            if (!pt.broken.empty()) {
                std::printf("%s %3d viewers: could not be measured: %s\n", kind, viewers, pt.broken.c_str());
                std::fflush(stdout);
                continue;
            }
            const double p50 = percentile(pt.latencyMs, 0.5), p99 = percentile(pt.latencyMs, 0.99);
            std::printf(
                "%s %3d viewers: CPU gateway %.3f s, GStreamer %.3f s, %d ffmpeg %.3f s (gateway/GStreamer "
                "%.2fx, "
                "gateway/ffmpeg %.2fx); same frame at the last viewer, gateway minus GStreamer: p50 %.2f ms "
                "(target <= 1: %s), p99 %.2f ms (target <= 3: %s) over %zu frames\n",
                kind, viewers, pt.gatewayCpu, pt.gstCpu, pt.ffmpegs, pt.ffmpegCpu,
                pt.gstCpu > 0 ? pt.gatewayCpu / pt.gstCpu : 0.0,
                pt.ffmpegCpu > 0 ? pt.gatewayCpu / pt.ffmpegCpu : 0.0, p50, verdict(p50 <= 1.0), p99,
                verdict(p99 <= 3.0), pt.latencyMs.size());
            if (pt.floor.cpu > 0) {
                const double ratio = pt.gatewayCpuBesideFloors / pt.floor.cpu;
                std::printf(
                    "%s %3d viewers: over a second span right after, beside the gateway (CPU %.3f s): send "
                    "floor (the same frames as the camera's RTP packets, %.1f per frame (the gateway's: "
                    "%.1f) in %.1f segmented sends, from one plain socket per viewer at each frame's end) "
                    "%.3f s; gateway/send floor %.2fx%s\n",
                    kind, viewers, pt.gatewayCpuBesideFloors, pt.floor.datagramsPerFrame,
                    pt.gatewayDatagramsPerFrame, pt.floor.sendsPerFrame, pt.floor.cpu, ratio,
                    viewers >= 16 ? (ratio <= 1.1 ? " (target <= 1.1x: met)" : " (target <= 1.1x: NOT met)")
                                  : "");
                std::printf(
                    "%s %3d viewers: forwarding floor (the plain RTSP reader making those sends, reading the "
                    "camera included) %.3f s, %.2fx the send floor; gateway/forwarding floor %.2fx\n",
                    kind, viewers, pt.forwarding.cpu, pt.forwarding.cpu / pt.floor.cpu,
                    pt.gatewayCpuBesideFloors / pt.forwarding.cpu);
            } else if (!pt.floorsBroken.empty()) {
                std::printf("%s %3d viewers: the floors could not be measured: %s\n", kind, viewers,
                            pt.floorsBroken.c_str());
            }
            std::fflush(stdout);
        }
    }
    // Figures over several points: only from points that were run and could be judged.
    auto run = [&](bool internet, int viewers) { return points.count({internet, viewers}) > 0; };
    auto judged = [&](bool internet, int viewers) {
        return run(internet, viewers) && points[{internet, viewers}].broken.empty();
    };
    // On loopback the receivers' kernel work runs inside the sender's system call, so the target is the
    // floor measured in the same run, not another program's figure.
    for (int viewers : {16, 64, 256}) {
        if (!run(false, viewers)) continue;
        const Point& l = points[{false, viewers}];
        if (!judged(false, viewers) || l.floor.cpu <= 0) {
            std::printf("CPU at %d local viewers against the send floor: could not be measured\n", viewers);
            continue;
        }
        const double ratio = l.gatewayCpuBesideFloors / l.floor.cpu;
        std::printf(
            "CPU at %d local viewers: gateway/send floor of one socket per viewer %.2fx (target <= 1.1x: %s)",
            viewers, ratio, verdict(ratio <= 1.1));
        if (l.forwarding.cpu > 0)
            std::printf(
                "; gateway/forwarding floor (also reading the camera) %.2fx; forwarding floor/send floor "
                "%.2fx",
                l.gatewayCpuBesideFloors / l.forwarding.cpu, l.forwarding.cpu / l.floor.cpu);
        std::printf("\n");
    }
    if (judged(false, 64)) {
        const Point& l64 = points[{false, 64}];
        const double rssPer = static_cast<double>(l64.rssAllKb - l64.rssOneKb) / 63.0;
        std::printf(
            "gateway threads with 1 local viewer %d, with 64 %d (target: no growth: %s); RSS per added local "
            "viewer %.1f kB (target <= 16 kB: %s)\n",
            l64.threadsOne, l64.threadsAll, verdict(l64.threadsAll <= l64.threadsOne), rssPer,
            verdict(rssPer <= 16.0));
    } else if (run(false, 64)) {
        std::puts("threads and RSS at 64 local viewers: could not be measured (see the 64-viewer point)");
    }
    // Per viewer: what 63 more viewers cost over one, per viewer and second.
    if (judged(false, 1) && judged(false, 64) && judged(true, 1) && judged(true, 64)) {
        const Point& l1 = points[{false, 1}];
        const Point& l64 = points[{false, 64}];
        const Point& i1 = points[{true, 1}];
        const Point& i64 = points[{true, 64}];
        const double perLocal = (l64.gatewayCpu - l1.gatewayCpu) / 63.0 / span * 1000.0;
        const double perIce = (i64.gatewayCpu - i1.gatewayCpu) / 63.0 / span * 1000.0;
        std::printf("CPU per viewer: local %.3f ms/s, internet %.3f ms/s, ratio %.2fx (target <= 2x: %s)\n",
                    perLocal, perIce, perIce / perLocal, verdict(perLocal > 0 && perIce <= 2.0 * perLocal));
    } else if (run(false, 1) && run(false, 64) && run(true, 1) && run(true, 64)) {
        std::puts("CPU per viewer: could not be measured (a 1- or 64-viewer point could not be)");
    }
    camera.stop();
    platform::setProgramDir("");
    std::string rm = dir + "/gwstore.db";
    std::remove(rm.c_str());
    std::remove(dir.c_str());
    return 0;
#endif
}
