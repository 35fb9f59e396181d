#include "ffmpeg_log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "camera/rtsp_url.h"
#include "platform/log.h"

namespace camera {
namespace {

void ffmpegLogLine(void* avcl, int level, const char* fmt, va_list vl) {
    if (level > av_log_get_level()) return;
    // FFmpeg may write one line in several calls; each thread collects its own line.
    thread_local std::string pending;
    thread_local int printPrefix = 1;
    char part[1024];
    av_log_format_line2(avcl, level, fmt, vl, part, sizeof part, &printPrefix);
    pending += part;
    if (pending.empty() || pending.back() != '\n') {
        if (pending.size() < 8192) return;
    } else {
        pending.pop_back();
    }
    std::string line = redactUrlCredentials(pending);
    pending.clear();
    if (line.empty()) return;
    // FFmpeg's errors are faults; its warnings are notices.
    if (level <= AV_LOG_ERROR)
        ZV_LOG_ERROR("ffmpeg: %s", line.c_str());
    else
        ZV_LOG_INFO("ffmpeg: %s", line.c_str());
}

}  // namespace

void installFfmpegLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_WARNING);
        av_log_set_callback(ffmpegLogLine);
    });
}

}  // namespace camera
