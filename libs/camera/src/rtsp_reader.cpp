#include "rtsp_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <string>

#include "platform/log.h"
#include "platform/sync/trampoline.h"
#include "platform/time.h"

namespace camera {
namespace {

// Teardown gets this long once the reader is stopped; a silent camera must not hold up a stop.
constexpr std::int64_t kCloseGraceMs = 300;

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

RtspReader::RtspReader(std::shared_ptr<FrameTarget> target, const Timings& timings,
                       std::shared_ptr<std::atomic<std::uint64_t>> cancel, std::uint64_t generation)
    : target_(std::move(target)), timings_(timings), cancel_(std::move(cancel)), generation_(generation) {}

RtspReader::~RtspReader() {
    stop();
    close();
}

int RtspReader::interrupted() {
    std::int64_t now = platform::steadyMs();
    if (closing_.load(std::memory_order_relaxed)) return now > deadlineMs_.load(std::memory_order_relaxed);
    if (stop_.load(std::memory_order_relaxed)) return 1;
    if (cancel_->load(std::memory_order_relaxed) != generation_) return 1;
    return now > deadlineMs_.load(std::memory_order_relaxed);
}

int RtspReader::open(const std::string& url, const std::string& redactedUrl) {
    redactedUrl_ = redactedUrl;
    deadlineMs_ = platform::steadyMs() + timings_.openTimeout.count();
    fmt_ = avformat_alloc_context();
    if (!fmt_) return -1;
    auto interrupt = platform::trampoline<&RtspReader::interrupted, int (*)(void*)>(this);
    fmt_->interrupt_callback.callback = interrupt.fn;
    fmt_->interrupt_callback.opaque = interrupt.user;

    const std::int64_t ioTimeoutUs =
        std::max(timings_.openTimeout, timings_.stallTimeout).count() * static_cast<std::int64_t>(1000);
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "rtsp_transport", "tcp", 0);
    av_dict_set(&opts, "allowed_media_types", "video", 0);
    av_dict_set_int(&opts, "timeout", ioTimeoutUs, 0);
    // The RTSP demuxer reaches the camera only through these; nothing else may be opened.
    av_dict_set(&opts, "protocol_whitelist", "tcp,tls", 0);
    // The SDP names the codec; no probing before the first frame is handed out.
    av_dict_set(&opts, "probesize", "32768", 0);
    av_dict_set(&opts, "analyzeduration", "0", 0);

    const AVInputFormat* rtsp = av_find_input_format("rtsp");
    int rc = rtsp ? avformat_open_input(&fmt_, url.c_str(), rtsp, &opts) : AVERROR_DEMUXER_NOT_FOUND;
    av_dict_free(&opts);
    if (rc < 0) {
        // avformat_open_input frees the context when it fails.
        fmt_ = nullptr;
        ZV_LOG_ERROR("camera stream %s cannot be opened: %s", redactedUrl_.c_str(),
                     interrupted() ? "interrupted or timed out" : avError(rc).c_str());
        return -3;
    }

    videoIndex_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (videoIndex_ < 0) {
        ZV_LOG_ERROR("camera stream %s has no video", redactedUrl_.c_str());
        close();
        return -4;
    }
    AVStream* st = fmt_->streams[videoIndex_];
    if (st->codecpar->codec_id != AV_CODEC_ID_H264) {
        ZV_LOG_ERROR("camera stream %s carries %s video; only H.264 is taken", redactedUrl_.c_str(),
                     avcodec_get_name(st->codecpar->codec_id));
        close();
        return -5;
    }

    // SPS and PPS from the SDP go in front of every key frame that lacks them.
    const AVBitStreamFilter* filter = av_bsf_get_by_name("dump_extra");
    if (!filter || av_bsf_alloc(filter, &bsf_) < 0 ||
        avcodec_parameters_copy(bsf_->par_in, st->codecpar) < 0 ||
        av_opt_set(bsf_->priv_data, "freq", "keyframe", 0) < 0) {
        ZV_LOG_ERROR("camera stream %s: the dump_extra filter cannot be set up", redactedUrl_.c_str());
        close();
        return -6;
    }
    bsf_->time_base_in = st->time_base;
    if (av_bsf_init(bsf_) < 0) {
        ZV_LOG_ERROR("camera stream %s: the dump_extra filter cannot be started", redactedUrl_.c_str());
        close();
        return -6;
    }
    return 0;
}

int RtspReader::start() {
    if (!fmt_) return -1;
    deadlineMs_ = platform::steadyMs() + timings_.stallTimeout.count();
    try {
        // The thread keeps the reader alive, so a stop from inside the callback can let it finish alone.
        thread_ = platform::Thread([self = shared_from_this()] { self->run(); });
    } catch (const std::exception& e) {
        ZV_LOG_ERROR("camera reader thread cannot be started: %s", e.what());
        return -1;
    }
    return 0;
}

void RtspReader::stop() {
    stop_ = true;
    thread_.join();
}

void RtspReader::close() {
    if (bsf_) av_bsf_free(&bsf_);
    if (fmt_) {
        deadlineMs_ = platform::steadyMs() + kCloseGraceMs;
        closing_ = true;
        avformat_close_input(&fmt_);
    }
}

void RtspReader::run() {
    ZV_LOG_INFO("camera reader thread %d started for %s", platform::getCurrentThreadId(),
                redactedUrl_.c_str());
    AVPacket* pkt = av_packet_alloc();
    AVPacket* out = av_packet_alloc();
    const char* lost = nullptr;
    std::string why;
    while (pkt && out && !stop_) {
        int rc = av_read_frame(fmt_, pkt);
        if (rc < 0) {
            if (stop_ || cancel_->load() != generation_) break;
            if (rc == AVERROR_EOF) {
                lost = "the stream ended";
            } else if (interrupted()) {
                why = "no packet for " + std::to_string(timings_.stallTimeout.count()) + " ms";
                lost = why.c_str();
            } else {
                why = avError(rc);
                lost = why.c_str();
            }
            break;
        }
        deadlineMs_ = platform::steadyMs() + timings_.stallTimeout.count();
        if (pkt->stream_index != videoIndex_) {
            av_packet_unref(pkt);
            continue;
        }
        if (av_bsf_send_packet(bsf_, pkt) < 0) {
            av_packet_unref(pkt);
            continue;
        }
        while (!stop_ && av_bsf_receive_packet(bsf_, out) == 0) {
            deliver(out);
            av_packet_unref(out);
        }
    }
    av_packet_free(&pkt);
    av_packet_free(&out);
    if (lost) {
        ZV_LOG_ERROR("camera stream %s lost: %s", redactedUrl_.c_str(), lost);
        deliverLost();
    }
    close();
    ZV_LOG_INFO("camera reader thread %d ends", platform::getCurrentThreadId());
}

void RtspReader::deliver(AVPacket* pkt) {
    if (pkt->size <= 0) return;
    AccessUnitFixer::Result r = fixer_.process(pkt->data, static_cast<std::size_t>(pkt->size), fixed_);
    std::uint8_t* data = r.rewritten ? fixed_.data() : pkt->data;
    std::size_t len = r.rewritten ? fixed_.size() : static_cast<std::size_t>(pkt->size);
    if (len > static_cast<std::size_t>(kMaxFrameBytes)) {
        if (dropped_++ % 100 == 0)
            ZV_LOG_ERROR("camera stream %s: frame of %zu bytes dropped (limit %d, %llu dropped so far)",
                         redactedUrl_.c_str(), len, kMaxFrameBytes,
                         static_cast<unsigned long long>(dropped_));
        return;
    }
    bool key = r.idr ? r.paramSets : (pkt->flags & AV_PKT_FLAG_KEY) != 0;

    auto [fn, user] = target_->get();
    if (!fn || stop_) return;
    // Receivers cannot decode from the middle of a group of pictures: start at a key frame.
    if (!sawKeyFrame_) {
        if (!key) return;
        sawKeyFrame_ = true;
    }
    try {
        fn(reinterpret_cast<char*>(data), static_cast<int>(len), user, key ? CAMERA_KEY_FRAME : CAMERA_FRAME,
           0);
    } catch (...) {
        ZV_LOG_ERROR("camera frame receiver threw; frame skipped");
    }
}

void RtspReader::deliverLost() {
    auto [fn, user] = target_->get();
    if (!fn || stop_) return;
    try {
        fn(nullptr, 0, user, READ_FRAME_TIMEOUT, 0);
    } catch (...) {
        ZV_LOG_ERROR("camera frame receiver threw on the stream-lost report");
    }
}

}  // namespace camera
