// ZvorMG: wires the gateway's components into its start/stop order.

#include <cstdlib>
#include <string>
#include <vector>

#include "core/cloud/cloud_signal.h"
#include "core/database/gateway_db.h"
#include "core/database/param_manager.h"
#include "core/gateway_service.h"
#include "core/local/local_config.h"
#include "core/local/local_signal.h"
#include "core/mqtt/zv_mqtt_client.h"
#include "media/camera/video_device_manager.h"
#include "media/liveview/video_monitor_manager.h"
#include "media/peer/local_peer_engine.h"
#include "media/record/record_monitor.h"
#include "media/record/record_monitor_manager.h"
#include "media/sip/sip_client_manager.h"
#include "media/talk/talk_device_manager.h"
#include "media/talk/talk_device_stream.h"
#include "media/talk/video_talk_link.h"
#include "media/videotalk/video_talk_manager.h"
#include "platform/log.h"
#include "platform/service.h"

namespace {

// A device manager as cloud signalling sees it: the devices the server has not acknowledged yet.
template <class Manager>
class DeviceSync : public zvmg::IDeviceSyncManager {
  public:
    std::vector<std::string> getUnsyncedDevices() override {
        std::vector<std::string> ids;
        for (const auto& [id, device] : Manager::getInstance().getUnsyncedDevices()) ids.push_back(id);
        return ids;
    }
    void dealSyncResp(const zvmg::JsonObject& msg) override { Manager::getInstance().dealSyncResp(&msg); }
};

}  // namespace

int main(int argc, char** argv) {
    platform::log::ShutdownAtReturn logging;
    // Before any thread exists, so every thread inherits the mask and only the control thread sees them.
    platform::blockStopSignals();
    std::vector<std::string> args(argv + 1, argv + argc);

    zvmg::GatewayComponents components;
    components.connectComponents = [] {
        static DeviceSync<zvmg::VideoDeviceManager> cameraSync;
        static DeviceSync<zvmg::TalkDeviceManager> talkDeviceSync;
        zvmg::VideoMonitorManager& liveView = zvmg::VideoMonitorManager::getInstance();
        zvmg::VideoDeviceManager::getInstance().setLiveViewControl({
            .reopenMonitorDevice = [&liveView](const std::string& id,
                                               int s) { liveView.reopenMonitorDevice(id, s); },
            .deleteMonitor = [&liveView](const std::string& id, int s) { liveView.deleteMonitor(id, s); },
        });
        zvmg::VideoTalkManager& videoTalk = zvmg::VideoTalkManager::getInstance();
        zvmg::CloudSignal::Managers managers;
        managers.cameras = &cameraSync;
        managers.talkDevices = &talkDeviceSync;
        managers.liveView = &liveView;
        managers.videoTalk = &videoTalk;
        zvmg::CloudSignal::getInstance().setManagers(managers);

        zvmg::SipClientManager& sip = zvmg::SipClientManager::getInstance();
        sip.setDeviceCheck([](const std::string& id) {
            return zvmg::TalkDeviceManager::getInstance().findDevice(id) != nullptr;
        });
        // Local answers and notifications for a device with a SIP account go to its agent's port.
        zvmg::LocalPeerEngine::setSipPortLookup(
            [&sip](const std::string& id) { return sip.accountPort(id); });

        zvmg::LocalSignal::Managers local;
        local.liveView = &liveView;
        local.sipKeepalive = [&sip](const std::string& id) { sip.keepalive(id); };
        local.videoTalk = &videoTalk;
        zvmg::LocalSignal::getInstance().setManagers(local);

        // The talk devices' calls, busy notices and notifications, and the end of a deleted device's talk.
        zvmg::VideoTalkLink::set({
            .postMsg = [&videoTalk](std::unique_ptr<zvmg::JsonObject> m) { videoTalk.postMsg(std::move(m)); },
            .forwardToClient = [&videoTalk](const zvmg::JsonObject& m,
                                            const std::string& ip) { videoTalk.forwardToClient(m, ip); },
            .deleteVideoTalk = [&videoTalk](const std::string& id) { videoTalk.deleteVideoTalk(id); },
        });
        // Where the gateway's own request of a device's call goes: the called talk device's address. The
        // call names it by its render id, which is the device id or the device id with "_proxy".
        zvmg::BaseMediaTalk::setTalkDeviceIpLookup([](const std::string& id) -> std::string {
            std::shared_ptr<zvmg::TalkDevice> device = zvmg::TalkDeviceManager::getInstance().findDevice(id);
            if (!device) device = zvmg::TalkDeviceStream::getInstance().findTalkDevice(id);
            auto row = device ? device->getTableRow() : std::nullopt;
            return row ? row->getDevIp() : std::string();
        });

        zvmg::ConfigCommandTable commands;
        commands.addCamera = [](const zvmg::JsonObject& m) {
            zvmg::VideoDeviceManager::getInstance().addDevice(&m);
        };
        commands.deleteCamera = [](const zvmg::JsonObject& m) {
            zvmg::VideoDeviceManager::getInstance().deleteDevice(&m);
        };
        commands.addTalkDevice = [&sip](const zvmg::JsonObject& m) {
            zvmg::TalkDeviceManager::getInstance().addTalkDevice(&m);
            // A SIP account that came before its talk device is served from now on.
            sip.deviceAdded(m.getBodyString("deviceTalkId"));
        };
        commands.deleteTalkDevice = [&sip](const zvmg::JsonObject& m) {
            zvmg::TalkDeviceManager::getInstance().deleteTalkDevice(&m);
            // A deleted talk device takes its SIP account with it.
            std::string id = m.getBodyString("deviceTalkId");
            if (id.empty()) id = m.getBodyString("deviceId");
            if (!zvmg::TalkDeviceManager::getInstance().findDevice(id)) sip.removeAccount(id);
        };
        commands.addSipAccount = [&sip](const zvmg::JsonObject& m) { sip.addSipAccount(&m); };
        commands.record = [](std::unique_ptr<zvmg::JsonObject> m) {
            return zvmg::RecordMonitorManager::getInstance().acceptCommand(std::move(m));
        };
        zvmg::LocalConfig::getInstance().setCommandTable(std::move(commands));
        zvmg::RecordMonitorManager::getInstance().setPlayPoster(
            [&liveView](std::unique_ptr<zvmg::JsonObject> m) { liveView.postMsg(std::move(m)); });

        // Where local clients get their answers when their device has no SIP agent (8995); moved only
        // where that port is taken, as on a test host.
        if (const char* port = std::getenv("ZVMG_LOCAL_REPLY_PORT")) {
            int p = std::atoi(port);
            if (p > 0 && p < 65536) zvmg::BaseMediaTalk::setDefaultPeerPort(p);
        }
    };
    components.databaseHasTables = [] { return zvmg::GatewayDb::getInstance().tableCount(); };
    components.initDatabase = [] { return zvmg::GatewayDb::getInstance().initDatabase(); };
    components.reportMissingTables = [] { return zvmg::GatewayDb::getInstance().reportMissingTables(); };
    components.loadParams = [] { return zvmg::ParamManager::getInstance().loadParams() == -2 ? -1 : 0; };
    // The camera manager reads on this thread; its query's result tells an unread table from an empty one.
    components.loadCameras = [] {
        zvmg::DbHandle::clearLastQuery();
        zvmg::VideoDeviceManager::getInstance().queryDeviceInDb();
        return zvmg::DbHandle::lastQueryResult();
    };
    components.loadTalkDevices = [] {
        zvmg::DbHandle::clearLastQuery();
        zvmg::TalkDeviceManager::getInstance().queryTalkDeviceInDb();
        return zvmg::DbHandle::lastQueryResult();
    };
    components.loadSipAccounts = [] { return zvmg::SipClientManager::getInstance().loadFromDb(); };
    components.startLocalConfig = [](int port) {
        return zvmg::LocalConfig::getInstance().start(nullptr, port);
    };
    components.stopLocalConfig = [] { zvmg::LocalConfig::getInstance().stop(); };
    components.startLocalSignal = [](int port) {
        return zvmg::LocalSignal::getInstance().start(nullptr, port);
    };
    components.stopLocalSignal = [] { zvmg::LocalSignal::getInstance().stop(); };
    components.startSipAccounts = [] { zvmg::SipClientManager::getInstance().start(); };
    components.stopSipAccounts = [] { zvmg::SipClientManager::getInstance().stop(); };
    components.loginCloud = [] { zvmg::CloudSignal::getInstance().loginServer(); };
    components.stopCloud = [] { zvmg::CloudSignal::getInstance().stop(); };
    components.startLiveView = [] { zvmg::VideoMonitorManager::getInstance().start(); };
    components.startVideoTalk = [] { zvmg::VideoTalkManager::getInstance().start(); };
    // The sessions go with the workers: no engine thread outlives the service body.
    components.stopVideoTalk = [] {
        zvmg::VideoTalkManager& videoTalk = zvmg::VideoTalkManager::getInstance();
        videoTalk.stop();
        videoTalk.clearVideoTalks();
    };
    components.removeLeftRecordings = [] { zvmg::RecordMonitor::startLeftPartFileRemoval(); };
    components.stopLeftRecordings = [] { zvmg::RecordMonitor::stopLeftPartFileRemoval(); };
    components.startRecording = [] { zvmg::RecordMonitorManager::getInstance().start(); };
    components.stopRecording = [] { zvmg::RecordMonitorManager::getInstance().stop(); };
    // The sessions go with the workers: no camera reader or engine thread outlives the service body.
    // Recording stops first, so no clip is cut off by a camera that live view lets go.
    components.stopLiveView = [] {
        zvmg::RecordMonitorManager::getInstance().stop();
        zvmg::VideoMonitorManager& liveView = zvmg::VideoMonitorManager::getInstance();
        liveView.stop();
        liveView.clearMainMonitors();
        liveView.clearSubMonitors();
    };
    components.startMqtt = [](const zvmg::MqttStartArgs& a) {
        // The broker is 127.0.0.1:1883; tests and unusual installs point it elsewhere.
        std::string host = a.host;
        int port = a.port;
        if (const char* h = std::getenv("ZVMG_MQTT_HOST"); h && *h) host = h;
        if (const char* p = std::getenv("ZVMG_MQTT_PORT")) {
            int v = std::atoi(p);
            if (v > 0 && v < 65536) port = v;
        }
        zvmg::ZvMqttClient& client = zvmg::ZvMqttClient::getInstance();
        client.setProjectNo(a.projectNo);
        client.setMgAddr(a.mgAddr);
        client.setMgPort(a.mgPort);
        int rc = client.initMqtt(host.c_str(), port);
        ZV_LOG_INFO("management platform client towards %s:%d: %d", host.c_str(), port, rc);
    };
    components.stopMqtt = [] { zvmg::ZvMqttClient::getInstance().stop(); };
    return zvmg::gatewayMain(args, components);
}
