#pragma once
// What signalling needs of the media plane's managers. The managers live in gateway/media, which the
// control plane does not include; gateway/main.cpp hands the ones that exist to the signalling
// components.

#include <memory>
#include <string>
#include <vector>

#include "core/messages/json_object.h"
#include "core/transport/udp_socket.h"

namespace zvmg {

// A manager of devices that the cloud signalling server must acknowledge (cameras, talk devices).
class IDeviceSyncManager {
  public:
    virtual ~IDeviceSyncManager() = default;
    // Ids of the devices the server has not yet acknowledged; a copy, in any order.
    virtual std::vector<std::string> getUnsyncedDevices() = 0;
    // The server's answer to a "registerDevice"; the manager marks the device acknowledged when the
    // answer says so. The message stays the caller's.
    virtual void dealSyncResp(const JsonObject& msg) = 0;
};

// A manager of media sessions (live view, video talk) that takes requests and answers over a sender.
class ISessionManager {
  public:
    virtual ~ISessionManager() = default;
    // Takes a request; the manager owns it from here. 0 when taken, negative when refused.
    virtual int postMsg(std::unique_ptr<JsonObject> msg) = 0;
    // The connection that answers go out on; null takes it away. The manager keeps its own reference.
    virtual void setTcpClient(std::shared_ptr<ISend> client) = 0;
    // The local signalling socket that answers to local clients go out on; null takes it away. A manager
    // that serves local clients keeps its own reference; the others ignore it.
    virtual void setUdpSocket(std::shared_ptr<ISend> socket) { (void)socket; }
};

}  // namespace zvmg
