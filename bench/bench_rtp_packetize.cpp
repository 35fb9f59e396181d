// Packetizing a 1080p stream of mostly IDR frames into RTP, beside a plain memcpy of the same bytes in
// the same run. Prints bytes/s of both and their ratio (target: packetizing at least half as fast).
// The stream is made by ffmpeg (libx264) when it is on PATH, else it is synthetic Annex-B data.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "rtp/rtp.h"

namespace {

std::vector<std::string> g_frames;
std::size_t g_bytes = 0;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Splits an Annex-B stream before every SPS, and before every slice whose first_mb_in_slice is 0 unless
// it follows its own SPS/PPS/SEI: one access unit each (x264 writes one slice a picture here).
std::vector<std::string> splitAccessUnits(const std::string& s) {
    std::vector<std::size_t> starts;
    bool pendingParams = false;
    for (std::size_t i = 0; i + 4 < s.size(); ++i) {
        if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
        std::size_t sc = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
        const int type = s[i + 3] & 0x1F;
        const bool firstSlice = (type == 1 || type == 5) && (static_cast<unsigned char>(s[i + 4]) & 0x80);
        if ((type == 7 || type == 9 || type == 6 || type == 8) && !pendingParams) {
            starts.push_back(sc);
            pendingParams = true;
        } else if (firstSlice) {
            if (!pendingParams) starts.push_back(sc);
            pendingParams = false;
        }
        i += 2;
    }
    std::vector<std::string> units;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        units.push_back(s.substr(starts[k], end - starts[k]));
    }
    return units;
}

bool makeWithFfmpeg() {
    char dir[] = "/tmp/zvmg-bench-XXXXXX";
    if (!mkdtemp(dir)) return false;
    const std::string clip = std::string(dir) + "/clip.h264";
    const std::string cmd =
        "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 "
        "-frames:v 50 -c:v libx264 -preset ultrafast -bf 0 -g 2 -pix_fmt yuv420p -f h264 " +
        clip + " 2>/dev/null";
    const bool ok = std::system(cmd.c_str()) == 0;
    if (ok) g_frames = splitAccessUnits(readAll(clip));
    unlink(clip.c_str());
    rmdir(dir);
    return ok && !g_frames.empty();
}

// Random slice data without 00 00 0x, behind SPS/PPS, about the size of a 1080p IDR frame.
void makeSynthetic() {
    std::mt19937 rng(7);
    for (int f = 0; f < 50; ++f) {
        std::string unit = std::string("\0\0\0\1\x67\x64\x00\x28\xac", 9) +
                           std::string("\0\0\0\1\x68\xee\x3c\x80", 8) + std::string("\0\0\0\1\x65", 5);
        const std::size_t size = f % 2 == 0 ? 250000 : 60000;
        int zeros = 0;
        for (std::size_t i = 0; i < size; ++i) {
            auto b = static_cast<char>(rng());
            if (zeros >= 2 && static_cast<unsigned char>(b) <= 3) b = 3;
            zeros = b == 0 ? zeros + 1 : 0;
            unit += b;
        }
        unit += '\x80';
        g_frames.push_back(unit);
    }
}

void memcpyFrames(benchmark::State& state) {
    std::size_t largest = 0;
    for (const auto& f : g_frames) largest = std::max(largest, f.size());
    std::vector<char> dst(largest);
    for (auto _ : state) {
        for (const auto& f : g_frames) {
            std::memcpy(dst.data(), f.data(), f.size());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_bytes));
}

void packetizeFrames(benchmark::State& state) {
    struct Count {
        std::size_t bytes = 0;
        std::size_t packets = 0;
    } count;
    RtpHandle h = initRtpPacketizer(MEDIA_VIDEO);
    setRtpPacketCallBack(
        h, MEDIA_VIDEO,
        [](char* rtp, int len, int, int, void* user) {
            auto* c = static_cast<Count*>(user);
            c->bytes += static_cast<std::size_t>(len);
            ++c->packets;
            benchmark::DoNotOptimize(rtp);
        },
        &count);
    for (auto _ : state) {
        for (const auto& f : g_frames) rtpPacketizer(h, MEDIA_VIDEO, f.data(), static_cast<int>(f.size()));
    }
    unInitRtpPacketizer(h, MEDIA_VIDEO);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_bytes));
    state.counters["packets_per_frame"] =
        static_cast<double>(count.packets) / static_cast<double>(state.iterations() * g_frames.size());
}

// Keeps the median bytes/s of each benchmark for the ratio at the end (the machine may be busy).
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    double memcpyRate = 0, packetizeRate = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
            const double seconds = r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            if (seconds <= 0) continue;
            const double rate = static_cast<double>(g_bytes) / seconds;  // one iteration is the whole stream
            if (r.run_name.function_name == "memcpy") memcpyRate = rate;
            if (r.run_name.function_name == "packetize") packetizeRate = rate;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const bool real = makeWithFfmpeg();
    if (!real) makeSynthetic();
    for (const auto& f : g_frames) g_bytes += f.size();
    std::printf("stream: %zu access units, %zu bytes (%s)\n", g_frames.size(), g_bytes,
                real ? "1080p libx264, an IDR every second frame" : "synthetic 1080p-sized frames");
    benchmark::RegisterBenchmark("memcpy", memcpyFrames)->Repetitions(5)->DisplayAggregatesOnly(true);
    benchmark::RegisterBenchmark("packetize", packetizeFrames)->Repetitions(5)->DisplayAggregatesOnly(true);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.memcpyRate > 0) {
        std::printf("median of 5: packetize %.2f GB/s, memcpy %.2f GB/s, ratio %.2f (target >= 0.5)\n",
                    reporter.packetizeRate / 1e9, reporter.memcpyRate / 1e9,
                    reporter.packetizeRate / reporter.memcpyRate);
    }
    benchmark::Shutdown();
    return 0;
}
