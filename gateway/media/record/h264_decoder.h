#pragma once
// Snapshots: decodes the camera's frames from the next SPS on, while a snapshot is wanted, until one
// picture comes out, and hands it as a full-range JPEG (YUVJ420P) to the monitor's callback. The
// decoder runs on its own thread, which waits on a condition variable and ends with the object.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sync/queue.h"
#include "platform/sync/thread.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace zvmg {

using JpegCallBack = void (*)(const char* data, int len, void* user);

class JpegEncoder {
  public:
    JpegEncoder() = default;
    virtual ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // 0; -1 for a size below 1; -6 when the MJPEG encoder cannot be found or opened.
    int init(int width, int height);
    // Encodes one YUVJ420P picture of the initialised size and calls the callback. -1 null picture or
    // not initialised; 0.
    int encode(AVFrame* picture);
    void setCallBack(JpegCallBack callback, void* user);

    int width() const { return width_; }
    int height() const { return height_; }

  private:
    AVCodecContext* ctx_ = nullptr;
    AVPacket* packet_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    JpegCallBack callback_ = nullptr;
    void* user_ = nullptr;
};

class H264Decoder {
  public:
    static constexpr std::size_t kQueueCapacity = 200;

    H264Decoder();
    // Ends and joins the thread: no callback runs after it returns.
    virtual ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // -1 no H.264 decoder; -2 no context; -4 not opened; 0.
    int initDecoder();
    int start();
    // Ends and joins the thread; frames are refused from then on. Safe to call more than once.
    void stop();
    // Copies one Annex-B frame into the queue (a start code is put in front when it has none).
    void inputData(const char* data, int len);
    void clearData();
    void setJpegCallBack(JpegCallBack callback, void* user);
    // On: a new snapshot; the decoder starts again from the next SPS. Off: frames are dropped.
    void setSnap(bool on);

    std::uint64_t dropped() const { return queue_.dropped(); }

  private:
    void decodeThrd();
    // Decodes one packet; 1 when a picture went to the encoder.
    int decodePacket(const std::vector<char>& data);
    int toJpeg(AVFrame* picture);

    AVCodecContext* ctx_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* decoded_ = nullptr;
    AVFrame* converted_ = nullptr;
    SwsContext* sws_ = nullptr;
    int swsWidth_ = 0;
    int swsHeight_ = 0;
    int swsFormat_ = -1;
    JpegEncoder encoder_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> snap_{false};
    std::atomic<bool> flush_{false};
    platform::BoundedQueue<std::vector<char>> queue_;
    platform::Thread thread_;
};

}  // namespace zvmg
