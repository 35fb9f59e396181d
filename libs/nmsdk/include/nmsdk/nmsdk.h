#pragma once
// The management platform's MQTT client library: one process-wide connection to a broker (MQTT 3.1.1).
//
// - The connection is made in the background and kept: a lost or refused connection is tried again
//   with a back-off from 1 s to 30 s. The connect callback gets state 0 on every (re)connect, state 1
//   when a streak of connection attempts starts failing or an established connection is lost.
// - No attempt blocks: the host name is looked up aside, the TCP connect is non-blocking, and an
//   attempt without CONNACK within the connect time-out (10 s) is given up; nm_mqtt_exit returns
//   within a fraction of a second whatever the broker or the name service does. An attempt tries every
//   address of the name in the resolver's order within that time-out.
// - With a client id the session is persistent (MQTT clean session off): the broker keeps the
//   subscriptions and the QoS 1 messages for it while it is away, and delivers them when it is back.
//   Without one the broker makes up an id and keeps nothing.
// - Subscriptions are recorded and made again on every (re)connect; a subscribe while offline is
//   recorded and made at the next connect.
// - QoS 1 publishes made while offline are queued (bounded, nmQueueLimit) and sent on the next connect,
//   after the subscriptions, in order and before any publish made after the connect; QoS 0 publishes
//   while offline fail.
// - Payloads are handed over with their exact length; the receive callback's payload is followed by a
//   NUL byte that is not counted in its size.
// - No callback runs after nm_mqtt_exit returns, and no lock of the library is held while a callback
//   runs. Callbacks run on the library's network thread.
//
// Every function returns 0 on success and a negative code otherwise.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

extern "C" {

// The library's log lines: level (NM_LOG_INFO or NM_LOG_ERROR), text and its length.
enum { NM_LOG_INFO = 1, NM_LOG_ERROR = 2 };
typedef void (*nm_log_func)(int level, const char* text, int length);

// state 0: connected to the broker; 1: a connection attempt failed or the connection was lost.
typedef void (*nm_mqtt_connect_callback)(int state, void* user);

// One received message. MQTT 3.1.1 carries neither a serial number, a type nor a response topic: uSN
// is the packet id, nType 0 and pstrResponseTopic null.
typedef void (*nm_mqtt_recv_message_callback)(const char* pstrSourceTopic, const char* pMessage, int nSize,
                                              int nQos, int nRetain, unsigned int uSN, int nType,
                                              const char* pstrResponseTopic, void* pUserData);

int nm_set_log_func(nm_log_func func);

// Starts the connection to host:port as clientId. `reserved` must be 0. A connection already started is
// ended first (its subscriptions and queue go with it). The broker need not be up: 0 means the client
// runs and will connect when it can. -1 bad argument; -2 the client could not be made; -3 the network
// thread could not be started.
int nm_mqtt_init(const char* host, int port, const char* clientId, int reserved,
                 nm_mqtt_connect_callback connectCallback, nm_mqtt_recv_message_callback recvCallback,
                 void* user);

// qos 0..2. 0 subscribed, or recorded while offline (made at the next connect). -1 bad argument;
// -2 not initialised; -3 the broker connection refused the request.
int nm_mqtt_subscribe(const char* topic, int qos);
// 0 removed (also from the record). -1 bad argument; -2 not initialised; -3 refused.
int nm_mqtt_unsubscribe(const char* topic);

// Publishes len bytes of payload. uSN, nType and pstrResponseTopic have no place in MQTT 3.1.1 and are
// not sent. 0 sent or queued; -1 bad argument; -2 not initialised; -3 offline with QoS 0, or the
// offline queue is full; -4 refused by the client.
int nm_mqtt_publish(const char* topic, const char* payload, int len, int qos, int retain, unsigned int uSN,
                    int nType, const char* pstrResponseTopic);

// Ends the connection and the network thread; afterwards no callback runs. 0 also when not initialised.
int nm_mqtt_exit(void);

// The MAC address text (lower case, colon separated, 17 characters) of the interface netName, or, when
// netName is null or empty, of the interface that carries the default route; without one, of the first
// interface that is not the loopback. out must hold at least 33 bytes. -1 bad argument; -2 no such
// interface or no address.
int nm_get_mac_addr_by_netname(char* out, const char* netName);

// Longest offline queue of QoS 1 publishes.
inline constexpr std::size_t nmQueueLimit = 1000;
}

namespace nmsdk {

// Back-off and time-out of connection attempts (tests shorten them). Takes effect at the next nm_mqtt_init.
struct Timings {
    unsigned int reconnectMinSeconds = 1;
    unsigned int reconnectMaxSeconds = 30;
    int keepaliveSeconds = 30;
    // An attempt (name look-up, TCP connect and CONNACK) that takes longer is given up and counts as
    // failed.
    unsigned int connectTimeoutSeconds = 10;
};
void setTimings(const Timings& t);

// The interface nm_get_mac_addr_by_netname takes without a name: the one of the default route in the
// /proc/net/route text when it is among `names` (the interfaces in system order), else the first of
// `names` that is not "lo". Empty when there is none.
std::string pickMacInterface(std::string_view procNetRoute, const std::vector<std::string>& names);

}  // namespace nmsdk
