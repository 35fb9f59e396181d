// The recorder's figures on one camera's main stream (1920x1080, 25 fps, 4 Mbit/s, an IDR every second;
// made once with ffmpeg/libx264 as an Annex-B elementary stream, on a noise pattern so that the encoder
// spends its whole bit rate):
//
// - clip writing CPU: our Mp4Muxer writes the stream's access units (in memory, as the camera layer
//   hands them over) into an MP4 on one thread, while `ffmpeg -f h264 -i <stream> -c copy <out>.mp4`
//   remuxes the same frames in its own process at the same time. Our CPU is the thread's (rusage),
//   ffmpeg's the process's (wait4). Because ffmpeg's figure also carries its start (probing the input,
//   loading its libraries), the same command on the stream's first second is run as well and its CPU
//   taken off; the target (ours at most 1.1x ffmpeg's) is judged against that smaller remainder.
// - snapshot latency: a recorder fed at 25 fps gets "snapPicture" requests one after the other, each
//   at a random point of the GOP; the time from the request to the JPEG file (p50, p99; target p99 at
//   most one GOP + 100 ms).
// - ring memory: the bytes a recorder holds once its ring is full (2500 frames or 64 MiB, whichever
//   comes first), as frame payload and as heap in use.
//
// bench_record [clip rounds] [snapshot seconds] [stream seconds]

#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}
#include <log4cplus/configurator.h>
#include <log4cplus/logger.h>

#include "core/config.h"
#include "gateway/media/record/record_test_util.h"
#include "media/record/mp4_muxer.h"
#include "media/record/record_monitor.h"
#include "media/record/sps_parser.h"
#include "platform/sync/thread.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double cpuOf(const rusage& r) {
    return seconds(r.ru_utime) + seconds(r.ru_stime);
}

double threadCpu() {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    return cpuOf(r);
}

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argp;
    for (auto& a : copy) argp.push_back(a.data());
    argp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argp[0], nullptr, nullptr, argp.data(), environ) != 0) return -1;
    return pid;
}

// Waits for the process; its CPU seconds, or -1 when it failed.
double reap(pid_t pid) {
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return cpuOf(usage);
}

std::vector<std::string> ffmpegRemux(const std::string& in, const std::string& out) {
    return {"ffmpeg", "-nostdin", "-v", "error", "-y",   "-f", "h264", "-framerate",
            "25",     "-i",       in,   "-c",    "copy", "-f", "mp4",  out};
}

// Our muxer writes the whole clip, from its start to its renamed file; CPU seconds of this thread.
double writeOurs(const std::vector<std::string>& frames, const std::string& out, bool& ok) {
    const double before = threadCpu();
    zvmg::Mp4Muxer muxer;
    ok = muxer.startMuxter(out.c_str(), 1920, 1080) == 0;
    for (const std::string& f : frames)
        if (ok) ok = muxer.writeFrame(f.data(), static_cast<int>(f.size())) == 0;
    ok = muxer.stopMuxter() == 0 && ok && muxer.framesWritten() == static_cast<int>(frames.size());
    return threadCpu() - before;
}

struct ClipFigures {
    double ours = 0;
    double ffmpeg = 0;
    double ffmpegStart = 0;
};

bool clipBench(const rectest::TempDir& dir, const std::vector<std::string>& frames, int gop, int rounds,
               ClipFigures& sum) {
    const std::string in = dir / "cam.h264";
    // The first GOP alone: ffmpeg's start and probing without the bulk of the remux.
    {
        std::ofstream shortStream(dir / "first.h264", std::ios::binary);
        for (int i = 0; i < gop; ++i) shortStream << frames[static_cast<std::size_t>(i)];
    }
    for (int r = 0; r < rounds; ++r) {
        // The recorder never replaces a finished clip; ffmpeg overwrites its own file each round.
        std::error_code gone;
        fs::remove(dir / "ours.mp4", gone);
        const pid_t ff = spawn(ffmpegRemux(in, dir / "theirs.mp4"));
        if (ff < 0) {
            std::fprintf(stderr, "ffmpeg cannot be started\n");
            return false;
        }
        bool ok = false;
        double ours = 0;
        platform::Thread t([&] { ours = writeOurs(frames, dir / "ours.mp4", ok); });
        t.join();
        const double theirs = reap(ff);
        const pid_t ffShort = spawn(ffmpegRemux(dir / "first.h264", dir / "theirs-first.mp4"));
        const double theirsStart = ffShort < 0 ? -1 : reap(ffShort);
        if (!ok || theirs < 0 || theirsStart < 0) {
            std::fprintf(stderr, "round %d failed: ours %s, ffmpeg %s\n", r + 1, ok ? "ok" : "failed",
                         theirs < 0 || theirsStart < 0 ? "failed" : "ok");
            return false;
        }
        std::printf("  round %d: ours %.1f ms, ffmpeg %.1f ms (of which its start on one GOP %.1f ms)\n",
                    r + 1, ours * 1e3, theirs * 1e3, theirsStart * 1e3);
        sum.ours += ours;
        sum.ffmpeg += theirs;
        sum.ffmpegStart += theirsStart;
    }
    std::error_code ec;
    std::printf("  files: ours %ju bytes, ffmpeg's %ju bytes\n",
                static_cast<std::uintmax_t>(fs::file_size(dir / "ours.mp4", ec)),
                static_cast<std::uintmax_t>(fs::file_size(dir / "theirs.mp4", ec)));
    return true;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

struct SnapFigures {
    std::vector<double> latencies;      // request to file, ms
    std::vector<double> afterKeyFrame;  // the serving IDR frame's hand-over to file, ms
    int missed = 0;
};

// Snapshot requests one after the other against a recorder fed at 25 fps.
SnapFigures snapBench(const rectest::TempDir& dir, const std::vector<std::string>& frames, int gop,
                      int span) {
    zvmg::g_appDir = dir.path() + "/";
    auto monitor = std::make_unique<zvmg::RecordMonitor>();
    monitor->setDeviceId("bench");
    std::atomic<bool> stop{false};
    std::atomic<Clock::rep> lastIdr{0};
    platform::Thread feeder([&] {
        const auto start = Clock::now();
        for (std::size_t i = 0; !stop; ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(40) * static_cast<long>(i));
            std::string& f = const_cast<std::string&>(frames[i % frames.size()]);
            if (zvmg::hasIdr(f.data(), static_cast<int>(f.size())))
                lastIdr = Clock::now().time_since_epoch().count();
            monitor->videoDataCallBack(f.data(), static_cast<int>(f.size()), 0, 0);
        }
    });
    SnapFigures out;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> phase(0, gop * 40 - 1);
    const auto end = Clock::now() + std::chrono::seconds(span);
    for (int n = 0; Clock::now() < end; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(phase(rng)));
        const std::string id = "snap" + std::to_string(n);
        const std::string file = dir.path() + "/pic/bench/20240101/" + id + "/" + id + "_QK.jpeg";
        auto req = std::make_unique<zvmg::SnapPicMsg>();
        req->eventId = id;
        req->eventType = "bench";
        req->eventDate = "20240101";
        const auto t0 = Clock::now();
        monitor->snapPicture(id, std::move(req));
        while (!fs::exists(file) && msSince(t0) < 5000)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        const auto done = Clock::now();
        if (!fs::exists(file)) {
            ++out.missed;
            continue;
        }
        out.latencies.push_back(std::chrono::duration<double, std::milli>(done - t0).count());
        const Clock::time_point idr{Clock::duration(lastIdr.load())};
        if (idr > t0)
            out.afterKeyFrame.push_back(std::chrono::duration<double, std::milli>(done - idr).count());
    }
    stop = true;
    feeder.join();
    monitor.reset();
    return out;
}

std::size_t heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
    log4cplus::BasicConfigurator logConfig;
    logConfig.configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    av_log_set_level(AV_LOG_ERROR);

    const int rounds = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 5;
    const int snapSeconds = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 30;
    const int streamSeconds = argc > 3 && std::atoi(argv[3]) > 0 ? std::atoi(argv[3]) : 60;
    constexpr int kGop = 25;

    rectest::TempDir dir;
    const auto made = Clock::now();
    const std::string noise = "testsrc2=size=1920x1080:rate=25,noise=alls=12:allf=t";
    int status = 0;
    rectest::run(
        "ffmpeg -nostdin -v error -y -f lavfi -i '" + noise + "' -t " + std::to_string(streamSeconds) +
            " -c:v libx264 -preset ultrafast -bf 0 -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p"
            " -b:v 4M -maxrate 4M -bufsize 4M -x264-params repeat-headers=1 -f h264 '" +
            (dir / "cam.h264") + "' 2>&1",
        &status);
    const std::vector<std::string> frames =
        status == 0 ? rectest::accessUnits(dir / "cam.h264") : std::vector<std::string>{};
    if (frames.size() < static_cast<std::size_t>(2 * kGop) ||
        !zvmg::hasIdr(frames[0].data(), static_cast<int>(frames[0].size()))) {
        std::fprintf(stderr, "the test stream cannot be made with ffmpeg/libx264\n");
        return 1;
    }
    std::size_t streamBytes = 0;
    for (const auto& f : frames) streamBytes += f.size();
    std::printf(
        "recorder, %zu frames of 1920x1080 H.264, 25 fps, GOP %d (%.0f ms), %.2f Mbit/s (made in %.1f s)\n",
        frames.size(), kGop, kGop * 40.0,
        static_cast<double>(streamBytes) * 8 / (static_cast<double>(frames.size()) / 25) / 1e6,
        msSince(made) / 1e3);

    // Clip writing CPU.
    std::printf(
        "clip writing CPU, %d rounds of the whole stream into one MP4, ours and ffmpeg at the same time\n",
        rounds);
    ClipFigures clip;
    if (!clipBench(dir, frames, kGop, rounds, clip)) return 1;
    const double remux = clip.ffmpeg - clip.ffmpegStart;
    const double perFrame = 1e6 / (static_cast<double>(rounds) * static_cast<double>(frames.size()));
    std::printf(
        "  CPU per round: ours %.1f ms (%.1f us a frame), ffmpeg -c copy %.1f ms in all, %.1f ms without its "
        "start (%.1f us a frame)\n",
        clip.ours * 1e3 / rounds, clip.ours * perFrame, clip.ffmpeg * 1e3 / rounds, remux * 1e3 / rounds,
        remux * perFrame);
    std::printf(
        "  ratio ours/ffmpeg: %.2f against its whole process, %.2f against its remux alone (target: at most "
        "1.1) %s\n",
        clip.ours / clip.ffmpeg, remux > 0 ? clip.ours / remux : 0.0,
        remux > 0 && clip.ours / remux <= 1.1 ? "OK" : "ABOVE TARGET");

    // Ring memory.
    {
        const std::size_t heapBefore = heapInUse();
        auto ring = std::make_unique<zvmg::RecordMonitor>();
        const std::size_t fed = zvmg::RecordMonitor::kMaxFrames + 100;
        for (std::size_t i = 0; i < fed; ++i) {
            std::string& f = const_cast<std::string&>(frames[i % frames.size()]);
            ring->videoDataCallBack(f.data(), static_cast<int>(f.size()), 0, 0);
        }
        const std::size_t heap = heapInUse() - heapBefore;
        const std::size_t held = ring->bufferedFrames();
        const std::size_t payload = ring->bufferedBytes();
        std::printf("ring memory per camera at 4 Mbit/s (cap %zu frames / %zu MiB), after %zu frames:\n",
                    zvmg::RecordMonitor::kMaxFrames, zvmg::RecordMonitor::kDefaultMaxBytes >> 20, fed);
        std::printf(
            "  %zu frames held (%.0f s), payload %.1f MiB, heap in use %.1f MiB (%.0f bytes a frame beside "
            "its payload)\n",
            held, static_cast<double>(held) / 25, static_cast<double>(payload) / (1 << 20),
            static_cast<double>(heap) / (1 << 20),
            held > 0 ? (static_cast<double>(heap) - static_cast<double>(payload)) / static_cast<double>(held)
                     : 0.0);
    }

    // Snapshot latency.
    const SnapFigures snap = snapBench(dir, frames, kGop, snapSeconds);
    const std::vector<double>& lat = snap.latencies;
    if (lat.empty()) {
        std::fprintf(stderr, "no snapshot was written\n");
        return 1;
    }
    // Below 100 requests the p99 is the slowest one.
    const double p99 = percentile(lat, 0.99);
    const double target = kGop * 40.0 + 100;
    std::printf(
        "snapshot latency, request to JPEG file, %zu requests over %d s at random points of the GOP (%d "
        "without a file after 5 s)\n",
        lat.size(), snapSeconds, snap.missed);
    std::printf(
        "  p50 %.0f ms, p99 %.0f ms, max %.0f ms (target: p99 at most one GOP + 100 ms = %.0f ms) %s\n",
        percentile(lat, 0.5), p99, *std::max_element(lat.begin(), lat.end()), target,
        p99 <= target && snap.missed == 0 ? "OK" : "ABOVE TARGET");
    std::printf(
        "  of which after the key frame that served it (decode, JPEG, file): p50 %.0f ms, p99 %.0f ms\n",
        percentile(snap.afterKeyFrame, 0.5), percentile(snap.afterKeyFrame, 0.99));
    return 0;
}
