// RelayRetainGuard: a mosquitto broker plug-in (plugin API 5) that keeps peers from parking retained
// messages in an inbox. A peer may write relay/<itself>/to/<any id>/<kind>, and mosquitto would keep a
// retained message there (up to 1 MiB for video) for whoever logs in as that id later, also ids that
// never log in; retain_available is global and would end the retained presence and its last will. So
// every write with the retain flag to relay/+/to/+/+ is refused (a publish, and a will when the broker
// sends it); every other check is passed on, so the password_file and the acl_file decide the rest.
// The plug-in resolves against the broker's own symbols.

#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>

#include <string_view>

#define RETAIN_GUARD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// A topic of exactly five levels "relay/<from>/to/<to>/<kind>" (empty levels included, as the ACL's
// "+" matches them).
bool isInboxTopic(std::string_view topic) {
    constexpr int kLevels = 5;
    std::string_view level[kLevels];
    int n = 0;
    for (;;) {
        if (n == kLevels) return false;
        const auto slash = topic.find('/');
        level[n++] = topic.substr(0, slash);
        if (slash == std::string_view::npos) break;
        topic.remove_prefix(slash + 1);
    }
    return n == kLevels && level[0] == "relay" && level[2] == "to";
}

int onAclCheck(int, void* eventData, void*) {
    const auto* check = static_cast<const mosquitto_evt_acl_check*>(eventData);
    if (check && check->access == MOSQ_ACL_WRITE && check->retain && check->topic &&
        isInboxTopic(check->topic))
        return MOSQ_ERR_ACL_DENIED;
    return MOSQ_ERR_PLUGIN_DEFER;
}

}  // namespace

RETAIN_GUARD_EXPORT int mosquitto_plugin_version(int count, const int* versions) {
    for (int i = 0; i < count; ++i)
        if (versions[i] == MOSQ_PLUGIN_VERSION) return MOSQ_PLUGIN_VERSION;
    return -1;
}

RETAIN_GUARD_EXPORT int mosquitto_plugin_init(mosquitto_plugin_id_t* id, void** userData, mosquitto_opt*,
                                              int) {
    *userData = id;
    return mosquitto_callback_register(id, MOSQ_EVT_ACL_CHECK, onAclCheck, nullptr, nullptr);
}

RETAIN_GUARD_EXPORT int mosquitto_plugin_cleanup(void* userData, mosquitto_opt*, int) {
    return mosquitto_callback_unregister(static_cast<mosquitto_plugin_id_t*>(userData), MOSQ_EVT_ACL_CHECK,
                                         onAclCheck, nullptr);
}
