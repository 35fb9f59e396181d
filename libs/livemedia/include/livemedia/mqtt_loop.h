#pragma once
// Drives many libmosquitto clients from a fixed pool of our own epoll threads (mosquitto_socket,
// mosquitto_loop_read/write/misc), so neither the descriptor numbers of a busy process nor the number
// of clients matter: libmosquitto's own loop waits with select(), which cannot watch a descriptor
// numbered 1024 or more, and runs one thread per client.
//
// A client is made by its owner, put in threaded mode (mosquitto_threaded_set) and connected (or its
// connection started), then adopted. From then on only its loop thread touches its socket: it reads,
// writes what other threads queued (each queueing call is followed by kick), pings, and reconnects
// after a lost connection (1, 2, 4, 4 ... s): each attempt looks the server's name up again, aside and
// shared by name (platform::NameCache, never an answer older than the last failure), and tries each of
// its addresses with an equal share of the attempt's time left; the loop waits for neither. A client
// whose connection never came up is its owner's to retry. Events run on the loop thread. release ends
// the events and hands the client back to its loop, which sends what is still queued (a DISCONNECT
// included), closes and frees it.

#include <mosquitto.h>

#include <chrono>
#include <string>

namespace livemedia {

class MqttClient;

// A client's events, on its loop thread.
class MqttEvents {
  public:
    virtual void onConnect(MqttClient* c, int rc) = 0;
    virtual void onDisconnect(MqttClient* c, int rc) = 0;
    virtual void onMessage(MqttClient* c, const mosquitto_message* msg) = 0;

  protected:
    ~MqttEvents() = default;
};

// Where a lost connection is made again: the server as its owner named it (a host name or a numeric
// address), the keep-alive, and the time an attempt has for the look-up and every address.
struct Reconnect {
    std::string host;
    int port = 0;
    int keepAliveSeconds = 0;
    std::chrono::milliseconds within{};
};

namespace mqtt_loop {

// Takes over `m` (threaded mode, connect started); its events go to `events` until release. Never null.
MqttClient* adopt(mosquitto* m, MqttEvents* events, Reconnect to);
// The client's libmosquitto handle, for queueing calls (publish, subscribe, disconnect).
mosquitto* handle(MqttClient* c);
// Wakes the client's loop after a call of another thread queued something.
void kick(MqttClient* c);
// No event runs after this returns (unless called from inside one, which then ends first); the loop
// sends what is queued for up to 2 s, then closes and frees the client. `c` is gone afterwards.
void release(MqttClient* c);
// True on one of the loop threads.
bool onLoopThread();

}  // namespace mqtt_loop

}  // namespace livemedia
