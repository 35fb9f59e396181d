// CPU time of our camera reader against FFmpeg's own command-line reader on the same RTSP stream.
// Both read the test camera's main stream at the same time for the same span (default 30 s); the
// figure is our CPU seconds divided by ffmpeg's (target: at most 0.5).
//
// bench_camera_reader [seconds]

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifndef ZV_BENCH_NO_PEER
#include <log4cplus/configurator.h>
#include <log4cplus/logger.h>

#include "camera/onvif_video_device.h"
#include "rtsp_camera_process.h"
#endif

extern char** environ;

namespace {

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double cpuOf(const rusage& r) {
    return seconds(r.ru_utime) + seconds(r.ru_stime);
}

#ifndef ZV_BENCH_NO_PEER
struct Counter {
    std::atomic<long> frames{0};
    std::atomic<long long> bytes{0};
    std::atomic<int> lost{0};
    std::atomic<long long> firstAtNs{0};
    static void cb(char*, int len, void* user, int code, int) {
        auto* c = static_cast<Counter*>(user);
        if (code == READ_FRAME_TIMEOUT) {
            ++c->lost;
            return;
        }
        if (c->frames++ == 0) c->firstAtNs = std::chrono::steady_clock::now().time_since_epoch().count();
        c->bytes += len;
    }
};
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef ZV_BENCH_NO_PEER
    (void)argc;
    (void)argv;
    std::puts("bench_camera_reader: built without the camera test peer");
    return 0;
#else
    // Warnings and errors of the reader go to the console.
    log4cplus::BasicConfigurator logConfig;
    logConfig.configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);

    int span = argc > 1 ? std::atoi(argv[1]) : 30;
    if (span <= 0) span = 30;

    // Noise makes the encoder spend its whole bit rate, as a real scene does.
    fixture::RtspCamera::Options camOptions;
    camOptions.kbit = 2000;
    camOptions.pattern = "snow";
    fixture::RtspCamera cam;
    if (!cam.start(camOptions)) {
        std::fprintf(stderr, "the test camera does not start\n");
        return 1;
    }
    const std::string url = cam.url("/main");

    // FFmpeg's reader in its own process; its CPU time comes back with wait4.
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport",
                                     "tcp",    "-i",       url,         "-t",    std::to_string(span),
                                     "-c",     "copy",     "-f",        "null",  "-"};
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    pid_t ff = -1;
    if (posix_spawnp(&ff, "ffmpeg", nullptr, nullptr, argp.data(), environ) != 0) {
        std::fprintf(stderr, "ffmpeg cannot be started\n");
        return 1;
    }

    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto t0 = std::chrono::steady_clock::now();
    Counter counter;
    IOnvifVideoDevice* dev = createOnvifVideoDevice();
    dev->setDataCallBack(&Counter::cb, &counter);
    int rc = dev->realPlayByUrl(url.c_str(), "", "");
    if (rc != 0) {
        std::fprintf(stderr, "realPlayByUrl failed: %d\n", rc);
        kill(ff, SIGKILL);
        waitpid(ff, nullptr, 0);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(span));
    dev->stopRealPlay();
    delete dev;
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    int status = 0;
    rusage ffUsage{};
    // ffmpeg stops on its own after the span; give it a few seconds more for its start.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    pid_t done = 0;
    while ((done = wait4(ff, &status, WNOHANG, &ffUsage)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (done != ff) {
        kill(ff, SIGINT);
        wait4(ff, &status, 0, &ffUsage);
    }

    double ours = cpuOf(after) - cpuOf(before);
    double theirs = cpuOf(ffUsage);
    double firstMs =
        (static_cast<double>(counter.firstAtNs.load()) - static_cast<double>(t0.time_since_epoch().count())) /
        1e6;
    std::printf(
        "camera reader, %d s of the test camera's main stream (640x360, 25 fps, 2 Mbit/s, RTSP over TCP)\n",
        span);
    std::printf(
        "  ours:   %ld frames, %.0f kB, first frame after %.0f ms, stream lost %d times, wall %.1f s\n",
        counter.frames.load(), static_cast<double>(counter.bytes.load()) / 1e3, firstMs, counter.lost.load(),
        wall);
    std::printf("  CPU seconds: ours %.3f, ffmpeg -c copy -f null %.3f (exit status %d)\n", ours, theirs,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    if (theirs > 0)
        std::printf("  ratio ours/ffmpeg: %.2f (target: at most 0.5) %s\n", ours / theirs,
                    ours / theirs <= 0.5 ? "OK" : "ABOVE TARGET");
    return 0;
#endif
}
