#pragma once
// A short H.264 clip made by ffmpeg (libx264, no B-frames, two slices a picture so both single NAL unit
// and FU-A packets occur, 3- and 4-byte start codes), split into access units by ffprobe.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "test_util.h"

namespace rtptest {

struct Clip {
    std::string path;
    std::vector<std::string> units;
};

// Empty units when ffmpeg or ffprobe failed.
inline Clip makeClip(const std::string& dir, int frames = 50) {
    Clip clip;
    clip.path = dir + "/clip.h264";
    const int rc = platform::runAndWait({"ffmpeg",       "-hide_banner",
                                         "-nostdin",     "-loglevel",
                                         "error",        "-y",
                                         "-f",           "lavfi",
                                         "-i",           "testsrc2=size=320x240:rate=25",
                                         "-frames:v",    std::to_string(frames),
                                         "-c:v",         "libx264",
                                         "-preset",      "veryfast",
                                         "-bf",          "0",
                                         "-g",           "25",
                                         "-x264-params", "slices=2",
                                         "-pix_fmt",     "yuv420p",
                                         "-f",           "h264",
                                         clip.path});
    if (rc != 0) return clip;
    std::string sizes;
    if (platform::runAndWait(
            {"ffprobe", "-v", "error", "-show_entries", "packet=size", "-of", "csv=p=0", clip.path},
            &sizes) != 0)
        return clip;
    const std::string bytes = testutil::readFile(clip.path);
    std::istringstream in(sizes);
    std::size_t pos = 0;
    for (std::size_t n; in >> n;) {
        if (pos + n > bytes.size()) return Clip{clip.path, {}};
        clip.units.push_back(bytes.substr(pos, n));
        pos += n;
    }
    if (pos != bytes.size()) clip.units.clear();
    return clip;
}

// The NAL units of an Annex-B access unit (start codes and trailing zero bytes removed); written
// independently of the library's scanner.
inline std::vector<std::string> nalUnits(const std::string& unit) {
    std::vector<std::string> nals;
    std::size_t i = 0;
    const std::size_t n = unit.size();
    auto isStart = [&](std::size_t k) {
        return k + 2 < n && unit[k] == 0 && unit[k + 1] == 0 && unit[k + 2] == 1;
    };
    while (i < n && !isStart(i)) ++i;
    while (i < n) {
        std::size_t begin = i + 3;
        std::size_t j = begin;
        while (j < n && !isStart(j)) ++j;
        std::size_t end = j;
        while (end > begin && unit[end - 1] == 0) --end;
        if (end > begin) nals.push_back(unit.substr(begin, end - begin));
        i = j;
    }
    return nals;
}

inline std::string annexB(const std::vector<std::string>& nals) {
    std::string out;
    for (const auto& nal : nals) out += std::string("\0\0\0\1", 4) + nal;
    return out;
}

}  // namespace rtptest
