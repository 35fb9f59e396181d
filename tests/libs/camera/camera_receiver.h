/*
 * Records what a camera device hands to its data callback: the static callback casts user back to
 * the receiver and calls on. on files each call under the mutex, either as a stream-lost report or
 * as a frame with its code, then wakes every waiter. Tests block in waitUntil or waitFrames on the
 * condition variable, or read counts through the locked getters. closed and afterClose are atomics
 * checked before the lock is taken, so a late call is counted even while a test holds mutex.
 */
#pragma once
// A frame receiver for camera tests: keeps every frame and every stream-lost report.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "camera/onvif_video_device.h"

struct CameraReceiver {
    static void callback(char* data, int len, void* user, int code, int) {
        static_cast<CameraReceiver*>(user)->on(data, len, code);
    }

    void on(char* data, int len, int code) {
        if (closed) ++afterClose;
        std::lock_guard lock(mutex);
        if (code == READ_FRAME_TIMEOUT) {
            ++lost;
            lostWithData += data != nullptr || len != 0;
        } else {
            if (frames.empty()) firstFrameAt = std::chrono::steady_clock::now();
            frames.emplace_back(data, static_cast<std::size_t>(len));
            codes.push_back(code);
            // framesAfterLost counts frames that arrive after any lost report.
            framesAfterLost += lost > 0;
        }
        cv.notify_all();
    }

    template <class Pred>
    bool waitUntil(Pred pred, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, pred);
    }
    bool waitFrames(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return waitUntil([&] { return frames.size() >= n; }, timeout);
    }
    std::size_t frameCount() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    int lostCount() {
        std::lock_guard lock(mutex);
        return lost;
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> frames;
    std::vector<int> codes;
    int lost = 0;
    int lostWithData = 0;
    int framesAfterLost = 0;
    std::chrono::steady_clock::time_point firstFrameAt;
    // Set by the test once the camera object is stopped or gone: any later call is a fault.
    std::atomic<bool> closed{false};
    std::atomic<int> afterClose{0};
};
