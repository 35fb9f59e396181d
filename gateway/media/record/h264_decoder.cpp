/*
 * Turns H.264 units into JPEG snapshots. inputData prefixes a start code where one is missing and
 * queues units only while snapshots are on. One decoding thread skips units until one holds an
 * SPS, decodes it, and converts only the first decoded picture to full-range YUV 4:2:0 with
 * swscale. JpegEncoder compresses that picture with MJPEG and passes each packet to the JPEG
 * callback. After a JPEG the thread waits for the next SPS. setSnap(true) flags a decoder flush
 * that the thread performs before its next unit. The decoding thread owns the codec buffers, the
 * scaler and the encoder state, and stop must join it before the destructor frees them.
 */
#include "media/record/h264_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstring>

#include "media/record/sps_parser.h"
#include "platform/log.h"

namespace zvmg {

JpegEncoder::~JpegEncoder() {
    avcodec_free_context(&ctx_);
    av_packet_free(&packet_);
}

int JpegEncoder::init(int width, int height) {
    if (width < 1 || height < 1) return -1;
    // The old context and size are dropped first, so after a failure ctx_ is null and encode
    // returns -1. Library failures give -6; a size below 1 gives -1.
    avcodec_free_context(&ctx_);
    width_ = height_ = 0;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec) return -6;
    ctx_ = avcodec_alloc_context3(codec);
    if (!ctx_) return -6;
    ctx_->codec_type = AVMEDIA_TYPE_VIDEO;
    ctx_->pix_fmt = AV_PIX_FMT_YUVJ420P;
    ctx_->color_range = AVCOL_RANGE_JPEG;
    ctx_->width = width;
    ctx_->height = height;
    ctx_->time_base = AVRational{1, 25};
    // 24 bits per pixel per second: 1280x720 gives 22,118,400.
    ctx_->bit_rate = static_cast<int64_t>(width) * height * 24;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
        avcodec_free_context(&ctx_);
        return -6;
    }
    if (!packet_) packet_ = av_packet_alloc();
    if (!packet_) return -6;
    width_ = width;
    height_ = height;
    return 0;
}

int JpegEncoder::encode(AVFrame* picture) {
    if (!picture || !ctx_) return -1;
    // One counter shared by every encoder of the process gives each frame a rising pts.
    static std::atomic<int64_t> counter{1};
    picture->width = width_;
    picture->height = height_;
    picture->pts = counter++;
    // A refused frame still returns 0. Each packet is unreferenced after the callback, so its data
    // is valid only during that call.
    if (avcodec_send_frame(ctx_, picture) == 0) {
        while (avcodec_receive_packet(ctx_, packet_) == 0) {
            if (callback_) callback_(reinterpret_cast<const char*>(packet_->data), packet_->size, user_);
            av_packet_unref(packet_);
        }
    }
    return 0;
}

void JpegEncoder::setCallBack(JpegCallBack callback, void* user) {
    callback_ = callback;
    user_ = user;
}

// When the queue is full, new units are refused. A failed initDecoder leaves ctx_ null, and the
// thread then logs and exits.
H264Decoder::H264Decoder()
    : queue_({.capacity = kQueueCapacity,
              .policy = platform::DropPolicy::RefuseNew,
              .name = "snapshot decoder queue"}) {
    initDecoder();
}

H264Decoder::~H264Decoder() {
    stop();
    sws_freeContext(sws_);
    av_frame_free(&decoded_);
    av_frame_free(&converted_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
}

int H264Decoder::initDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return -1;
    ctx_ = avcodec_alloc_context3(codec);
    if (!ctx_) return -2;
    ctx_->codec_type = AVMEDIA_TYPE_VIDEO;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
        avcodec_free_context(&ctx_);
        return -4;
    }
    return 0;
}

void H264Decoder::stop() {
    // Stopping the queue wakes a waiting popFor so the join does not wait out its timeout.
    stop_ = true;
    queue_.stop();
    thread_.join();
}

int H264Decoder::start() {
    // Only one thread is made however often start is called while it runs.
    if (!thread_.joinable()) thread_ = platform::Thread([this] { decodeThrd(); });
    return 0;
}

void H264Decoder::inputData(const char* data, int len) {
    // Units are dropped while snapshots are off.
    if (!data || len <= 0 || !snap_) return;
    const bool hasCode = startsWithStartCode(data, len);
    std::vector<char> frame;
    frame.reserve(len + (hasCode ? 0 : 4));
    // 100 bytes without a start code become 104 bytes, led by 00 00 00 01.
    if (!hasCode) frame.insert(frame.end(), {0, 0, 0, 1});
    frame.insert(frame.end(), data, data + len);
    queue_.push(std::move(frame));
}

void H264Decoder::clearData() {
    queue_.clear();
}

void H264Decoder::setJpegCallBack(JpegCallBack callback, void* user) {
    encoder_.setCallBack(callback, user);
}

void H264Decoder::setSnap(bool on) {
    // Only the off-to-on change requests a flush; repeated setSnap(true) keeps the decoder state.
    if (on && !snap_.exchange(true)) flush_ = true;
    if (!on) {
        snap_ = false;
        clearData();
    }
}

void H264Decoder::decodeThrd() {
    // Allocated on the decoding thread itself; the destructor frees them after stop has joined it.
    packet_ = av_packet_alloc();
    decoded_ = av_frame_alloc();
    converted_ = av_frame_alloc();
    if (!packet_ || !decoded_ || !converted_ || !ctx_) {
        ZV_LOG_ERROR("snapshot decoder not ready: no snapshot will be taken");
        return;
    }
    bool spsSeen = false;
    while (!stop_) {
        std::optional<std::vector<char>> frame = queue_.popFor(std::chrono::milliseconds(200));
        if (stop_) break;
        if (flush_.exchange(false)) {
            // A new snapshot: nothing of the last one's references is kept.
            avcodec_flush_buffers(ctx_);
            spsSeen = false;
        }
        if (!frame || !snap_) continue;
        if (!spsSeen) {
            // Units before the first SPS cannot be decoded on their own and are skipped.
            if (findSps(frame->data(), static_cast<int>(frame->size())) < 0) continue;
            spsSeen = true;
        }
        const int rc = decodePacket(*frame);
        // A scaler, buffer or encoder failure ends the thread, and no further snapshots are made.
        if (rc < 0) break;
        // After a JPEG the next snapshot starts again from an SPS.
        if (rc == 1) spsSeen = false;
    }
}

int H264Decoder::decodePacket(const std::vector<char>& data) {
    // An allocation or send failure counts as no picture, and the thread moves on to the next
    // unit.
    if (av_new_packet(packet_, static_cast<int>(data.size())) < 0) return 0;
    std::memcpy(packet_->data, data.data(), data.size());
    const int sent = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (sent < 0) return 0;
    int got = 0;
    // Every decoded picture is drained; only the first one of a packet becomes a JPEG.
    while (avcodec_receive_frame(ctx_, decoded_) == 0) {
        if (!got && snap_) {
            const int rc = toJpeg(decoded_);
            if (rc < 0) {
                av_frame_unref(decoded_);
                return rc;
            }
            got = 1;
        }
        av_frame_unref(decoded_);
    }
    return got;
}

int H264Decoder::toJpeg(AVFrame* picture) {
    const int w = picture->width;
    const int h = picture->height;
    // Everything is made again when the camera's picture size or format changes.
    if (!sws_ || w != swsWidth_ || h != swsHeight_ || picture->format != swsFormat_) {
        sws_freeContext(sws_);
        sws_ = sws_getContext(w, h, static_cast<AVPixelFormat>(picture->format), w, h, AV_PIX_FMT_YUVJ420P,
                              SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!sws_) {
            ZV_LOG_ERROR("no scaler for %dx%d snapshots", w, h);
            return -3;
        }
        av_frame_unref(converted_);
        converted_->format = AV_PIX_FMT_YUVJ420P;
        converted_->width = w;
        converted_->height = h;
        converted_->color_range = AVCOL_RANGE_JPEG;
        if (av_frame_get_buffer(converted_, 0) < 0) return -4;
        if (encoder_.init(w, h) < 0) {
            ZV_LOG_ERROR("no JPEG encoder for %dx%d snapshots", w, h);
            return -5;
        }
        swsWidth_ = w;
        swsHeight_ = h;
        swsFormat_ = picture->format;
    }
    // Source and target sizes are equal, so only the pixel format and range change.
    sws_scale(sws_, picture->data, picture->linesize, 0, h, converted_->data, converted_->linesize);
    // The encoder's result is not checked; a refused frame still counts as a snapshot.
    encoder_.encode(converted_);
    return 0;
}

}  // namespace zvmg
