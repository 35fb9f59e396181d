#pragma once
// The camera library the gateway links: one object per camera stream. It logs in over ONVIF, pulls
// H.264 over RTSP (TCP) and hands each access unit to a callback on a reader thread of its own.

#include <chrono>

// Frame callback code: the stream was lost (read error, end, or no packet for the stall time-out).
#define READ_FRAME_TIMEOUT 3010

// Codes of ordinary frames. Receivers treat every code but READ_FRAME_TIMEOUT as a frame.
#define CAMERA_FRAME 0
#define CAMERA_KEY_FRAME 1

// Frames are one H.264 access unit in Annex-B form (4-byte start codes), SPS and PPS in front of
// every IDR. On READ_FRAME_TIMEOUT data is null and len 0. `user` is the value given with the function.
typedef void (*CameraDataCallBack)(char* data, int len, void* user, int code, int reserved);

class IOnvifVideoDevice {
  public:
    // 0 success. Prepares the HTTP client; cheap and idempotent.
    virtual int init() = 0;
    // Stops the stream and forgets the login.
    virtual void uninit() = 0;
    // ONVIF login at http://ip:port/onvif/device_service (port 0 means 80); 0 success.
    virtual int login(const char* ip, int port, const char* user, const char* password) = 0;
    // Stream by ONVIF profile (0 main, any other value sub) after login; 0 when frames start to flow.
    virtual int realPlay(int streamType) = 0;
    // Stream at an rtsp:// or rtsps:// address; the credentials are put into it percent-encoded.
    virtual int realPlayByUrl(const char* rtspUri, const char* user, const char* password) = 0;
    // Stops the stream; no callback runs after it returns (unless called from inside the callback).
    virtual void stopRealPlay() = 0;
    // May be set before and after play; null stops delivery.
    virtual void setDataCallBack(CameraDataCallBack fn, void* user) = 0;
    // Joins the reader: no callback runs after it returns.
    virtual ~IOnvifVideoDevice() = default;
};

// A new camera object with the process-wide default timings; null on failure.
IOnvifVideoDevice* createOnvifVideoDevice();

namespace camera {

// Largest access unit handed out; larger ones are dropped with a log line.
inline constexpr int kMaxFrameBytes = 5242880;

struct Timings {
    // Connect, DESCRIBE, SETUP and PLAY together.
    std::chrono::milliseconds openTimeout{5000};
    // No packet for this long: the stream counts as lost.
    std::chrono::milliseconds stallTimeout{10000};
    // One ONVIF request.
    std::chrono::milliseconds requestTimeout{5000};
};

// Timings of objects made by createOnvifVideoDevice() from now on (tests shorten them).
void setDefaultTimings(const Timings& timings);
Timings defaultTimings();

IOnvifVideoDevice* createOnvifVideoDevice(const Timings& timings);

}  // namespace camera
