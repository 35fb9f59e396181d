// Upload throughput: 200 files of 1 MiB sent to the fake object store by the upload manager (one walk
// of the video folder: upload, confirm, delete) and by a `curl -T` loop signing the same way
// (oss_curl_put.sh). Both run one upload at a time against the same store, alternately, for a number
// of rounds. Prints MiB/s of each (best round) and their ratio (target: at least 0.8).
// usage: bench_oss_upload [rounds] [files]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "fixtures/fake_oss.h"
#include "oss_manager.h"
#include "oss_service.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "test_util.h"

namespace {

constexpr std::size_t kFileSize = 1024 * 1024;
constexpr const char* kBucket = "zv-bench";

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void writeFiles(const std::string& folder, int files, unsigned seed) {
    std::filesystem::create_directories(folder);
    std::mt19937_64 rng(seed);
    std::string body(kFileSize, '\0');
    for (int i = 0; i < files; ++i) {
        for (std::size_t k = 0; k + 8 <= body.size(); k += 8) {
            std::uint64_t v = rng();
            std::memcpy(&body[k], &v, 8);
        }
        char name[32];
        std::snprintf(name, sizeof name, "clip%04d.mp4", i);
        std::string path = folder + "/" + name;
        testutil::writeFile(path, body);
        // Old enough for the walk to take it.
        timespec t{std::time(nullptr) - 60, 0};
        timespec times[2] = {t, t};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 2;
    int files = argc > 2 ? std::atoi(argv[2]) : 200;
    fixtures::FakeOss::Options o;
    o.buckets = {kBucket};
    fixtures::FakeOss store(o);
    testutil::TempDir dir;
    testutil::writeFile(dir.file("secret"), o.secret, 0600);
    // The service's own log set-up, into the temporary program directory.
    platform::setProgramDir(dir.path());
    ossserver::initLogConfig();
    const double mib = static_cast<double>(files) * kFileSize / (1024.0 * 1024.0);

    double bestCurl = 0, bestOurs = 0;
    for (int r = 0; r < rounds; ++r) {
        std::string curlDir = dir.file("curl" + std::to_string(r));
        writeFiles(curlDir, files, 1 + r);
        store.clear();
        auto t0 = std::chrono::steady_clock::now();
        int rc = platform::runAndWait(
            {"sh", ZVMG_CURL_PUT_SCRIPT, store.endpoint(), kBucket, o.keyId, dir.file("secret"), curlDir});
        double curlS = seconds(std::chrono::steady_clock::now() - t0);
        if (rc != 0 || static_cast<int>(store.keys(kBucket).size()) != files) {
            std::fprintf(stderr, "curl loop failed (exit %d)\n", rc);
            return 1;
        }

        std::string base = dir.file("prog" + std::to_string(r));
        writeFiles(base + "/video", files, 100 + r);
        store.clear();
        oss::OSSManager manager;
        manager.SetOssInfo(o.keyId, o.secret, store.endpoint(), kBucket);
        if (manager.InitOptions({}) != 0) {
            std::fprintf(stderr, "client set-up failed\n");
            return 1;
        }
        // The client's per-request lines go to stdout; keep the figures readable.
        std::fflush(stdout);
        int saved = dup(1);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        t0 = std::chrono::steady_clock::now();
        manager.BroseAllFiles(base + "/video", "");
        double oursS = seconds(std::chrono::steady_clock::now() - t0);
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        close(null);
        if (manager.lastVideoScan().uploaded != files ||
            static_cast<int>(store.keys(kBucket).size()) != files) {
            std::fprintf(stderr, "upload manager sent %d of %d files\n", manager.lastVideoScan().uploaded,
                         files);
            return 1;
        }
        std::printf("round %d: curl -T loop %.1f MiB/s, upload manager %.1f MiB/s\n", r + 1, mib / curlS,
                    mib / oursS);
        bestCurl = std::max(bestCurl, mib / curlS);
        bestOurs = std::max(bestOurs, mib / oursS);
    }
    std::printf("%d files of 1 MiB, %d rounds (best)\n", files, rounds);
    std::printf("curl -T loop (signed, Content-MD5): %.1f MiB/s\n", bestCurl);
    std::printf("upload manager (upload, confirm, delete): %.1f MiB/s\n", bestOurs);
    std::printf("ratio upload manager / curl: %.2f (target >= 0.80)\n", bestOurs / bestCurl);
    return 0;
}
