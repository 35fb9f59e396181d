#pragma once
// Local configuration commands: JSON over UDP on local_config_port_udp. Every command is answered at
// once ("accepted", before it runs) and then carried out on the handler's own thread, one at a time in
// arrival order. The management client feeds the commands it derives from the platform into the same
// handler, without a reply.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/database/param_manager.h"
#include "core/messages/json_object.h"
#include "core/transport/udp_socket.h"
#include "platform/sync/mutex.h"
#include "platform/sync/queue.h"
#include "platform/sync/thread.h"

namespace zvmg {

// The commands whose owners live in the media plane, which the control plane does not include:
// gateway/main.cpp fills a row when its component exists. A command whose row is empty is answered as
// usual and logged as not carried out. Rows run on the handler thread unless said otherwise; the
// message stays the caller's.
struct ConfigCommandTable {
    // "cameraConfig" and "rtspConfig": add or change a camera.
    std::function<void(const JsonObject& msg)> addCamera;
    // "deleteDevice", second step: the camera of body "deviceId".
    std::function<void(const JsonObject& msg)> deleteCamera;
    // "videoTalkDeviceConfig": add or re-create a talk device.
    std::function<void(const JsonObject& msg)> addTalkDevice;
    // "deleteDevice", first step: the talk device of body "deviceTalkId" (when empty, "deviceId").
    std::function<void(const JsonObject& msg)> deleteTalkDevice;
    // "sipConfig": add or restart a SIP account.
    std::function<void(const JsonObject& msg)> addSipAccount;
    // "recodeVideo" and "snapPicture", on the socket's receive thread so the answer can tell: finds the
    // recorder of body "deviceId" and checks its read errors under the recording manager's own lock,
    // and on success takes the message. 0 taken (answered 0); anything else refused (answered 1, the
    // message is deleted, nothing is carried out).
    std::function<int(std::unique_ptr<JsonObject> msg)> record;
};

// The immediate answers, written with full escaping ("rootPath" is the program directory without its
// trailing "/").
std::string configReplyText(const std::string& cmd, const std::string& msgId, int resultCode);
// The node id and signalling server only when the parameters are known.
std::string queryServerInfoReplyText(const std::string& msgId, const std::string& rootPath,
                                     const std::optional<ParamTablePo>& params);

// A received text as it may be logged: parsed, with every password and secret value replaced; a text
// that is not JSON is given by its length only.
std::string loggableReceivedText(std::string_view text);

class DealConfigMsg : public IRecvNotify {
  public:
    // Commands waiting for the handler thread; more are refused (answered, counted and logged).
    static constexpr std::size_t kQueueLimit = 4096;

    DealConfigMsg();
    // What stop does.
    ~DealConfigMsg() override;
    DealConfigMsg(const DealConfigMsg&) = delete;
    DealConfigMsg& operator=(const DealConfigMsg&) = delete;

    void setReplySender(ISend* sender) EXCLUDES(mutex_);
    void setCommandTable(ConfigCommandTable table) EXCLUDES(mutex_);

    // Starts the handler thread (0, also when it runs already).
    int start() EXCLUDES(lifeMutex_);
    // Ends the thread (a command under way is finished first) and deletes every queued message. 0.
    int stop() EXCLUDES(lifeMutex_);

    // Queues a command; a null one is ignored. Ownership passes to the handler.
    void pushMsg(std::unique_ptr<JsonObject> msg);

    // One datagram (the socket's receive thread): logged, answered, queued.
    void recvNotify(char* data, int len, char* ip, int port) override;

    // Carries out one command (the handler thread's step; tests call it directly).
    void dealCommand(std::unique_ptr<JsonObject> msg);

    std::uint64_t droppedMessages() const { return queue_.dropped(); }

  private:
    void dealRecMsg();
    ConfigCommandTable table() EXCLUDES(mutex_);
    void notCarriedOut(const std::string& cmd);

    platform::BoundedQueue<std::unique_ptr<JsonObject>> queue_;
    // Datagrams are taken only while the handler runs.
    std::atomic<bool> started_{false};
    platform::Mutex lifeMutex_;
    platform::Thread thread_ GUARDED_BY(lifeMutex_);

    platform::Mutex mutex_;
    ISend* sender_ GUARDED_BY(mutex_) = nullptr;
    ConfigCommandTable table_ GUARDED_BY(mutex_);
};

class LocalConfig {
  public:
    // The process's instance, made on first use and never destroyed.
    static LocalConfig& getInstance();

    LocalConfig() = default;
    ~LocalConfig();
    LocalConfig(const LocalConfig&) = delete;
    LocalConfig& operator=(const LocalConfig&) = delete;

    // Kept for the handler of the next start (and handed to a running one).
    void setCommandTable(ConfigCommandTable table) EXCLUDES(mutex_);

    // Opens the socket on ip (null or empty: every local address) and port, and starts the handler.
    // 0 started (also when already started); -1 port not above 0; -3 the socket could not be opened.
    int start(const char* ip, int port) EXCLUDES(mutex_);
    // Closes the socket (no answer goes out after it), then ends the handler. 0.
    int stop() EXCLUDES(mutex_);

    // A command of the management client: carried out like a local one but not answered; discarded
    // while the endpoint does not run.
    void pushMsg(std::unique_ptr<JsonObject> msg) EXCLUDES(mutex_);

    // The port listened on, 0 when not started.
    int localPort() EXCLUDES(mutex_);

  private:
    // Serialises start, stop and pushMsg, so no command reaches a handler being deleted.
    platform::Mutex mutex_;
    std::unique_ptr<UdpSocket> socket_ GUARDED_BY(mutex_);
    std::unique_ptr<DealConfigMsg> handler_ GUARDED_BY(mutex_);
    ConfigCommandTable table_ GUARDED_BY(mutex_);
};

}  // namespace zvmg
