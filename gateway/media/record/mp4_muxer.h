#pragma once
// Writes one MP4 file from H.264 access units as the camera sent them (Annex-B), without decoding:
// the header (with avcC from the first SPS/PPS) goes out with the first frame that carries them,
// every NAL unit is stored behind a 4-byte length, IDR units are marked as key frames, and time
// stamps follow a fixed 25 frames per second. The file is written as "<name>.part" and renamed to
// its name once its trailer is written, so a reader of the folder never sees it half written.

#include <string>
#include <vector>

struct AVFormatContext;
struct AVStream;
struct AVPacket;

namespace zvmg {

class Mp4Muxer {
  public:
    Mp4Muxer() = default;
    virtual ~Mp4Muxer();
    Mp4Muxer(const Mp4Muxer&) = delete;
    Mp4Muxer& operator=(const Mp4Muxer&) = delete;

    // Opens "<fileName>.part" (only the file protocol). 0; -1 null name or the file cannot be opened;
    // -5 no context or stream parameters; -6 no format for the name (only ".mp4" is written) or no stream.
    int startMuxter(const char* fileName, int width, int height);
    // One access unit. -1 when refused (not started, empty, or no SPS/PPS seen yet), else 0.
    int writeFrame(const char* data, int len);
    // Writes the trailer and renames the file to its name. 0 when the clip is complete; -1 when
    // nothing was started; -2 when it could not be finished (the partial file is removed).
    int stopMuxter();

    int framesWritten() const { return frameIndex_; }
    const std::string& fileName() const { return fileName_; }

  private:
    int writeHeader(const char* data, int len);
    void release();

    AVFormatContext* out_ = nullptr;
    AVStream* stream_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::string fileName_;
    std::string partName_;
    int width_ = 0;
    int height_ = 0;
    int frameIndex_ = 0;
    bool headerWritten_ = false;
    bool failed_ = false;
    std::vector<unsigned char> sample_;
};

// Turns an Annex-B access unit into 4-byte length-prefixed NAL units (AUD and filler left out).
void annexBToLengths(const char* data, int len, std::vector<unsigned char>& out);
// avcC (ISO/IEC 14496-15) from the first SPS and PPS of an Annex-B unit; empty when either is missing.
std::vector<unsigned char> makeAvcC(const char* data, int len);

}  // namespace zvmg
