/*
 * Gives each gateway talk test a database with its tables, a reset talk device manager with no
 * login pause, and VideoTalkLink callbacks that write into mutex-guarded lists the test reads
 * later. SetUp records the current directory and PATH before any plug-in runs, and TearDown resets
 * the manager and clears the link before the base teardown. MediaRecorder gathers the media units
 * a plug-in reports. StandIn reaches a plug-in library that is already loaded and calls its
 * exported test functions by name.
 */
#pragma once
// A fresh program directory with the gateway's tables, an empty talk manager and sink, the video-talk
// manager's seam recording what the devices hand it, and helpers to put plug-in files in place.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures/log_capture.h"
#include "gateway/core/database/db_fixture.h"
#include "media/talk/talk_device_manager.h"
#include "media/talk/talk_device_stream.h"
#include "media/talk/video_talk_link.h"

namespace talktest {

// What a plug-in reports for a registered video talk session.
class MediaRecorder : public zvmg::ITalkDeviceMedia {
  public:
    void onDeviceMedia(const char* data, long len, long type) override {
        std::lock_guard lock(mutex_);
        // A null data pointer records an empty unit, whatever len says.
        units_.push_back({type, data ? std::string(data, static_cast<std::size_t>(len)) : std::string()});
    }
    std::vector<std::pair<long, std::string>> units() {
        std::lock_guard lock(mutex_);
        return units_;
    }
    // Counts over a copy from units(), so the lock is not held while counting.
    int count(long type) {
        int n = 0;
        for (auto& u : units())
            if (u.first == type) ++n;
        return n;
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<long, std::string>> units_;
};

class TalkTest : public dbtest::GatewayDbTest {
  protected:
    void SetUp() override {
        GatewayDbTest::SetUp();
        createTables();
        // Taken now so that expectEnvironmentUnchanged compares against the state before any
        // plug-in was loaded. An unset PATH is kept as an empty string, and the check reads it the
        // same way.
        startCwd_ = std::filesystem::current_path().string();
        const char* path = std::getenv("PATH");
        startPath_ = path ? path : "";
        zvmg::TalkDeviceManager::getInstance().resetForTest();
        zvmg::TalkDevice::setLoginPause(std::chrono::milliseconds(0));
        // The callbacks capture this, so TearDown installs an empty link to stop them reaching a
        // destroyed fixture.
        zvmg::VideoTalkLink::set({
            .postMsg =
                [this](std::unique_ptr<zvmg::JsonObject> m) {
                    std::lock_guard lock(mutex_);
                    // The total counts every message, even after posted_ stops growing at 1000, so
                    // postedCount reports the full number.
                    ++postedTotal_;
                    // Enough to look at; a storm of events only counts.
                    if (posted_.size() < 1000) posted_.push_back(std::move(m));
                },
            .forwardToClient =
                [this](const zvmg::JsonObject& m, const std::string& ip) {
                    std::lock_guard lock(mutex_);
                    // Each entry is the message's businessType, then '@', then the client ip.
                    forwarded_.push_back(m.getBodyString("businessType") + "@" + ip);
                },
            .deleteVideoTalk =
                [this](const std::string& id) {
                    std::lock_guard lock(mutex_);
                    deletedTalks_.push_back(id);
                },
        });
    }
    void TearDown() override {
        // The manager is reset while the recording link is still set, and the link is cleared only
        // afterwards.
        zvmg::TalkDeviceManager::getInstance().resetForTest();
        zvmg::VideoTalkLink::set({});
        GatewayDbTest::TearDown();
    }

    // The process's current directory and PATH are the plug-ins' business no more.
    void expectEnvironmentUnchanged() {
        EXPECT_EQ(startCwd_, std::filesystem::current_path().string());
        const char* path = std::getenv("PATH");
        EXPECT_EQ(startPath_, path ? path : "");
    }

    // Copies a built plug-in into the program directory under `relative`.
    void install(const std::string& built, const std::string& relative) {
        std::filesystem::path to = std::filesystem::path(dir_.path()) / relative;
        std::filesystem::create_directories(to.parent_path());
        // Parent directories are created first, and overwrite_existing lets a test install over an
        // earlier copy.
        std::filesystem::copy_file(built, to, std::filesystem::copy_options::overwrite_existing);
    }
    void setRelayServer(int port) {
        zvmg::JsonObject m;
        m.setBodyString("nodeId", "mg-1");
        m.setBodyString("peerServerIP", "127.0.0.1");
        m.setBodyInt("peerServerPort", port);
        zvmg::ParamManager::getInstance().setServerParams(&m);
    }

    static zvmg::JsonObject talkConfig(const std::string& id, const std::string& plugin,
                                       const std::string& ip = "127.0.0.1") {
        zvmg::JsonObject m;
        m.setHeadString("cmd", "videoTalkDeviceConfig");
        m.setBodyString("deviceTalkId", id);
        m.setBodyString("plugin_name", plugin);
        m.setBodyString("deviceIp", ip);
        m.setBodyString("devMacAddr", "00:11:22:33:44:55");
        return m;
    }
    static zvmg::TalkDeviceManager& mgr() { return zvmg::TalkDeviceManager::getInstance(); }
    static zvmg::TalkDeviceStream& sink() { return zvmg::TalkDeviceStream::getInstance(); }

    std::vector<std::unique_ptr<zvmg::JsonObject>> takePosted() {
        std::lock_guard lock(mutex_);
        // Moving the vector out leaves posted_ empty, so each message is handed to a caller only
        // once.
        return std::move(posted_);
    }
    // Waits for a posted message with head "cmd" `cmd` (the last of them), taking every posted one.
    std::unique_ptr<zvmg::JsonObject> waitPosted(const std::string& cmd) {
        std::unique_ptr<zvmg::JsonObject> found;
        // Each pass also drops posted messages with other commands, and a later match replaces an
        // earlier one. The result of waitFor is ignored, so a timeout returns null.
        testutil::waitFor([&] {
            for (auto& m : takePosted())
                if (m->getHeadString("cmd") == cmd) found = std::move(m);
            return found != nullptr;
        });
        return found;
    }
    std::size_t postedCount() {
        std::lock_guard lock(mutex_);
        return postedTotal_;
    }
    std::vector<std::string> deletedTalks() {
        std::lock_guard lock(mutex_);
        return deletedTalks_;
    }
    std::vector<std::string> forwarded() {
        std::lock_guard lock(mutex_);
        return forwarded_;
    }

    std::string startCwd_;
    std::string startPath_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<zvmg::JsonObject>> posted_;
    std::size_t postedTotal_ = 0;
    std::vector<std::string> deletedTalks_;
    std::vector<std::string> forwarded_;
};

// The stand-in RelayTalk loaded from the program directory, for its test exports.
class StandIn {
  public:
    // RTLD_NOLOAD returns a handle only if the library is already in the process and never loads
    // it, so loaded() is false otherwise.
    explicit StandIn(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {}
    ~StandIn() {
        if (handle_) dlclose(handle_);
    }
    bool loaded() const { return handle_ != nullptr; }
    int initCount() { return fn<int (*)()>("StandInInitCount")(); }
    bool hasSession(const std::string& id) {
        return fn<int (*)(const char*)>("StandInHasSession")(id.c_str()) == 1;
    }
    std::string calls() {
        std::string out(1 << 16, '\0');
        int n = fn<int (*)(char*, int)>("StandInCalls")(out.data(), static_cast<int>(out.size()));
        // The buffer holds 65536 chars, and the result is cut to n but never past 65535. For
        // example, n = 100 keeps 100 chars, while n = 70000 keeps 65535.
        out.resize(std::min<std::size_t>(static_cast<std::size_t>(n), out.size() - 1));
        return out;
    }
    void storm(const std::string& ids, int threads) {
        fn<void (*)(const char*, int)>("StandInStorm")(ids.c_str(), threads);
    }

  private:
    template <class F>
    F fn(const char* name) {
        // Looks the symbol up again on each call and casts it to the requested function pointer
        // type.
        return reinterpret_cast<F>(dlsym(handle_, name));
    }
    void* handle_;
};

}  // namespace talktest
