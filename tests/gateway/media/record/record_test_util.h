#pragma once
// Helpers of the recording tests: H.264 made by ffmpeg/libx264, split into access units as the camera
// layer delivers them (Annex-B, 4-byte start codes, SPS/PPS before every IDR), and ffprobe/ffmpeg as
// independent judges of the clips and pictures.

#include <errno.h>
#include <fcntl.h>
#include <json/json.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rectest {

inline std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempDir {
  public:
    // Below `base`; by default /tmp, a tmpfs on some machines.
    explicit TempDir(const std::string& base = "/tmp") {
        std::string tmpl = base + "/zvmg-record-XXXXXX";
        path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The test program's folder in the build tree: files there are on the disk clips go to (ext4 where the
// tree is), not on a tmpfs; /tmp when this user cannot write there.
inline std::string onBuildDisk() {
    std::error_code ec;
    const std::string here = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
    return !ec && access(here.c_str(), W_OK | X_OK) == 0 ? here : std::string("/tmp");
}

// Raw H.264 from ffmpeg's test source through libx264: 25 fps, an IDR every `gop` frames, SPS/PPS
// repeated before each, no B-frames (a camera's stream). `extra` adds x264 parameters.
inline bool makeH264(const std::string& out, int frames, const std::string& size = "320x240", int gop = 25,
                     const std::string& x264Params = "", const std::string& extraArgs = "") {
    std::string params = "repeat-headers=1";
    if (!x264Params.empty()) params += ":" + x264Params;
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + size +
                            ":rate=25 -frames:v " + std::to_string(frames) +
                            " -c:v libx264 -preset ultrafast -bf 0 -g " + std::to_string(gop) +
                            " -keyint_min " + std::to_string(gop) + " -sc_threshold 0 -pix_fmt yuv420p " +
                            extraArgs + " -x264-params " + params + " -f h264 " + out + " 2>&1";
    int status = 0;
    run(cmd, &status);
    return status == 0 && std::filesystem::exists(out);
}

struct Nal {
    int type;
    std::string bytes;  // without start code
};

inline std::vector<Nal> splitNals(const std::string& s) {
    std::vector<Nal> nals;
    std::size_t i = 0;
    auto next = [&](std::size_t from) -> std::size_t {
        for (std::size_t j = from; j + 2 < s.size(); ++j)
            if (s[j] == 0 && s[j + 1] == 0 && s[j + 2] == 1) return j;
        return std::string::npos;
    };
    std::size_t p = next(0);
    while (p != std::string::npos) {
        i = p + 3;
        std::size_t q = next(i);
        std::size_t end = q == std::string::npos ? s.size() : q;
        while (end > i && s[end - 1] == 0) --end;
        if (end > i) nals.push_back({s[i] & 0x1f, s.substr(i, end - i)});
        p = q;
    }
    return nals;
}

// Access units with 4-byte start codes, in decode order.
inline std::vector<std::string> accessUnits(const std::string& file) {
    std::vector<std::string> aus;
    std::string cur;
    bool hasSlice = false;
    for (const Nal& n : splitNals(readFile(file))) {
        const bool slice = n.type == 1 || n.type == 5;
        const bool firstSlice = slice && (static_cast<unsigned char>(n.bytes[1]) & 0x80);
        if (hasSlice && ((!slice && n.type != 12) || firstSlice)) {
            aus.push_back(cur);
            cur.clear();
            hasSlice = false;
        }
        cur.append(std::string("\0\0\0\1", 4));
        cur.append(n.bytes);
        hasSlice = hasSlice || slice;
    }
    if (!cur.empty()) aus.push_back(cur);
    return aus;
}

inline Json::Value json(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::istringstream in(text);
    std::string err;
    Json::parseFromStream(b, in, &v, &err);
    return v;
}

struct ClipInfo {
    bool readable = false;
    bool isAvc = false;
    int nalLengthSize = 0;
    int width = 0;
    int height = 0;
    int packets = 0;
    int keyPackets = 0;
    bool firstIsKey = false;
    double lastPts = -1;
};

inline ClipInfo probeClip(const std::string& file) {
    ClipInfo c;
    const Json::Value v =
        json(run("ffprobe -v error -select_streams v:0 -show_streams -show_packets -of json '" + file +
                 "' 2>/dev/null"));
    if (!v.isObject() || v["streams"].size() != 1) return c;
    const Json::Value& s = v["streams"][0];
    c.readable = true;
    c.isAvc = s["is_avc"].asString() == "true";
    c.nalLengthSize = std::atoi(s["nal_length_size"].asString().c_str());
    c.width = s["width"].asInt();
    c.height = s["height"].asInt();
    for (const auto& p : v["packets"]) {
        const bool key = p["flags"].asString().find('K') != std::string::npos;
        if (c.packets == 0) c.firstIsKey = key;
        ++c.packets;
        c.keyPackets += key;
        c.lastPts = std::max(c.lastPts, std::atof(p["pts_time"].asString().c_str()));
    }
    return c;
}

// ffmpeg decodes the whole file and reports nothing at level error.
inline bool decodesCleanly(const std::string& file) {
    int status = 0;
    const std::string errors = run("ffmpeg -nostdin -v error -i '" + file + "' -f null - 2>&1", &status);
    return status == 0 && errors.empty();
}

// Runs `body` on a thread of its own in a mount namespace of its own, where each folder of `mounts`
// (made when missing) holds a tmpfs of the given size ("1m"): files on a disk of their own without
// touching the machine's. Threads the body starts share the namespace; the mounts go with it once they
// end. false when the namespace or a mount cannot be made (no root): the caller skips.
inline bool withTmpfsMounts(const std::vector<std::pair<std::string, std::string>>& mounts,
                            const std::function<void()>& body) {
    bool made = false;
    std::thread t([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return;
        for (const auto& [folder, size] : mounts) {
            std::error_code ec;
            std::filesystem::create_directories(folder, ec);
            if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) != 0)
                return;
        }
        made = true;
        body();
    });
    t.join();
    return made;
}

// Fills the file system of `folder` with the file `name` until it takes no more.
inline void fillUp(const std::string& folder, const std::string& name) {
    const int fd = ::open((folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string block(1 << 16, 'x');
    std::size_t size = block.size();
    while (size > 0) {
        const ssize_t n = ::write(fd, block.data(), size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) size /= 2;  // the last pages one by one
    }
    ::close(fd);
}

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

}  // namespace rectest
