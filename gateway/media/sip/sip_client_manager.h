#pragma once
// SIP accounts: each one is stored in tb_sip_device and served by its own agent process (`SipAgent`,
// next to the gateway), which reports to local signalling with heartbeats. A watch thread restarts an
// agent that ended or whose heartbeats stopped; one that cannot start, or ends at once, is tried again
// with back-off. Other parts ask for the agent port of a device: local media answers and notifications
// for that device go there.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "core/database/sip_device_table.h"
#include "core/messages/json_object.h"
#include "media/sip/sip_client.h"
#include "platform/sync/mutex.h"
#include "platform/sync/thread.h"

namespace zvmg {

class SipClientManager {
  public:
    struct Timings {
        // Longest wait between two watch passes; an agent that ends wakes the thread at once.
        std::chrono::milliseconds watchInterval{1000};
        SipClient::Timings client{};
        // An agent that ends sooner than this after its launch counts as one that cannot start.
        std::chrono::milliseconds quickExit{2000};
        // Back-off of agents that cannot start: the first wait, doubled up to the longest.
        std::chrono::milliseconds firstRetry{1000};
        std::chrono::milliseconds longestRetry{30000};
        // Accounts served (with an agent) at most; a new one beyond is refused with a log line, and a
        // stored one whose talk device exists waits for a slot (the first to wait, the first served).
        std::size_t maxAccounts = 256;
        // Accounts kept for ids that are no talk device (yet) at most, apart from the served ones: the
        // one that has waited longest gives way to a new one.
        std::size_t maxWaiting = 64;
    };
    // Whether a device id names a talk device of this gateway.
    using DeviceCheck = std::function<bool(const std::string& deviceId)>;

    static SipClientManager& getInstance();

    SipClientManager();
    explicit SipClientManager(Timings timings);
    // What stop does.
    ~SipClientManager();
    SipClientManager(const SipClientManager&) = delete;
    SipClientManager& operator=(const SipClientManager&) = delete;

    // An account is served (its agent runs) only for a device this check knows; without one, for none.
    // The account of another id is stored and waits until deviceAdded names it; waiting accounts count
    // against their own bound (maxWaiting), never against the served ones'.
    void setDeviceCheck(DeviceCheck check) EXCLUDES(mutex_);

    // Agent path `SipAgent` in the program directory; starts the agents of the stored accounts (read
    // first when loadFromDb has not) and of those configured before, and the watch thread.
    void start();
    // The same with another agent program (tests).
    void start(const std::string& agentPath) EXCLUDES(lifeMutex_, opMutex_, mutex_);
    // Ends the watch thread and every agent, and forgets the clients; the records stay. Until the next
    // start no agent runs, and the stored accounts are read again.
    void stop() EXCLUDES(lifeMutex_, opMutex_, mutex_);

    // "sipConfig": adds or changes the account of body "deviceId". The message stays the caller's. An
    // account number belongs to one device: one stored under another id moves to body "deviceId" (the
    // other id's agent ends and its record and row go first), so two agents never register one account.
    // The stored accounts are read first when they have not been; refused when they cannot be.
    void addSipAccount(const JsonObject* msg) EXCLUDES(opMutex_, mutex_, recordsMutex_);
    // A talk device was configured: a stored account of it that has no agent yet gets one.
    void deviceAdded(const std::string& deviceId) EXCLUDES(opMutex_, mutex_);
    // The talk device is deleted: its agent ends, its record and row go. The slot it frees serves the
    // account that has waited longest for one.
    void removeAccount(const std::string& deviceId) EXCLUDES(opMutex_, mutex_, recordsMutex_);
    // A heartbeat of the agent of deviceId; counts only for an agent this manager runs.
    void keepalive(const std::string& deviceId) EXCLUDES(mutex_);
    // The agent's port; 0 for an empty or unknown id.
    int getPort(const std::string& deviceId) EXCLUDES(mutex_);
    bool exists(const std::string& deviceId) EXCLUDES(mutex_);
    // The agent port of an account: below 0 when there is no such account, 0 before its agent has one.
    int accountPort(const std::string& deviceId) EXCLUDES(mutex_);

    // Reads the stored accounts once (again after a stop): each whose talk device exists gets a client,
    // whose agent runs from start on; the others wait, oldest row first. None is dropped here: a device
    // that could not be loaded keeps its account. 0 (also when the file has no tb_sip_device: no account
    // is stored), or database::kBusy / -1 when the table cannot be read (nothing is taken; the next call
    // reads again). The gateway runs it before its local configuration port opens, so every "sipConfig"
    // is weighed against the stored accounts.
    int loadFromDb() EXCLUDES(opMutex_, mutex_);

    std::shared_ptr<SipClient> findClient(const std::string& deviceId) EXCLUDES(mutex_);
    // Changes nothing for an empty id, a null client or an id already present.
    void addClient(const std::string& deviceId, std::shared_ptr<SipClient> client) EXCLUDES(mutex_);
    // A copy of the stored account; null for an empty or unknown id.
    std::unique_ptr<SipDeviceTablePo> findRecord(const std::string& deviceId) EXCLUDES(recordsMutex_);
    void addRecord(const std::string& deviceId, std::unique_ptr<SipDeviceTablePo> record)
        EXCLUDES(recordsMutex_);

  private:
    // What the watch thread keeps of each client besides the client itself.
    struct Retry {
        int failures = 0;
        std::chrono::steady_clock::time_point next{};
        bool logged = false;
    };

    // What loadFromDb does; 0 at once when done already.
    int loadStored() REQUIRES(opMutex_) EXCLUDES(mutex_, recordsMutex_);
    void watchdogThread(int stopFd);
    void watchPass() REQUIRES(opMutex_) EXCLUDES(mutex_);
    void launchClient(SipClient& client) REQUIRES(opMutex_);
    void scheduleRetry(SipClient& client, const char* why) REQUIRES(opMutex_);
    std::shared_ptr<SipClient> makeClient(const SipDeviceTablePo& record) REQUIRES(opMutex_);
    std::string agentPath() EXCLUDES(mutex_);
    std::size_t servedCount() EXCLUDES(mutex_);
    // Whether another account may get an agent; if not, the account (its talk device exists) waits for
    // a slot, logged.
    bool roomToServe(const std::string& deviceId) REQUIRES(opMutex_) EXCLUDES(mutex_);
    // Serves the accounts that wait for a slot, the one that has waited longest first, while there is
    // room.
    void serveWaitingForRoom() REQUIRES(opMutex_) EXCLUDES(mutex_, recordsMutex_);
    // The five account values of a "sipConfig" or a record.
    struct AccountValues;
    // What addSipAccount does before the accounts waiting for a slot get theirs.
    void applySipConfig(const std::string& deviceId, bool known, const AccountValues& values)
        REQUIRES(opMutex_) EXCLUDES(mutex_, recordsMutex_);
    // The id other than deviceId whose stored account has this number; empty when there is none.
    std::string accountHolder(const std::string& account, const std::string& deviceId)
        EXCLUDES(recordsMutex_);
    enum class Dropped { nothing, waiting, served };
    // Ends the account of deviceId: its agent, record, row and places in the queues.
    Dropped dropAccount(const std::string& deviceId) REQUIRES(opMutex_) EXCLUDES(mutex_, recordsMutex_);
    // The account of holder (none when empty) goes, so that deviceId can take its number.
    void moveAccount(const std::string& holder, const std::string& deviceId) REQUIRES(opMutex_)
        EXCLUDES(mutex_, recordsMutex_);
    // An account without an agent starts one now.
    void serve(const std::string& deviceId, const SipDeviceTablePo& record, const char* why)
        REQUIRES(opMutex_) EXCLUDES(mutex_);
    // Drops the accounts of unknown ids that have waited longest until one more fits the waiting bound.
    void makeRoomToWait() REQUIRES(opMutex_) EXCLUDES(mutex_, recordsMutex_);
    void forgetWaiting(const std::string& deviceId) REQUIRES(opMutex_);
    SipDeviceTableDao* dao() REQUIRES(opMutex_);
    bool deviceKnown(const std::string& deviceId) EXCLUDES(mutex_);

    const Timings timings_;
    std::atomic<bool> stop_{false};

    // start and stop, one at a time.
    platform::Mutex lifeMutex_ ACQUIRED_BEFORE(opMutex_);
    platform::Thread watchThread_ GUARDED_BY(lifeMutex_);
    int stopFd_ GUARDED_BY(lifeMutex_) = -1;  // eventfd written by stop

    // Serialises every start, kill and relaunch of agents (watch pass, configuration, start, stop), so
    // that two never act on one client; never taken by the lookups of other threads.
    platform::Mutex opMutex_ ACQUIRED_BEFORE(mutex_);
    std::unique_ptr<SipDeviceTableDao> dao_ GUARDED_BY(opMutex_);
    // The stored accounts have been read (records_, waiting_ and the clients hold them).
    bool loaded_ GUARDED_BY(opMutex_) = false;
    std::map<std::string, Retry> retries_ GUARDED_BY(opMutex_);
    // The stored accounts without an agent, the one that has waited longest first.
    std::list<std::string> waiting_ GUARDED_BY(opMutex_);
    // Of those, the ones whose talk device exists but which found every slot taken, in the order they
    // found it.
    std::list<std::string> waitingForRoom_ GUARDED_BY(opMutex_);

    // The clients map and what lookups read; held only briefly.
    platform::Mutex mutex_ ACQUIRED_BEFORE(recordsMutex_);
    std::map<std::string, std::shared_ptr<SipClient>> clients_ GUARDED_BY(mutex_);
    std::string agentPath_ GUARDED_BY(mutex_);
    DeviceCheck deviceCheck_ GUARDED_BY(mutex_);

    platform::Mutex recordsMutex_;
    std::map<std::string, std::unique_ptr<SipDeviceTablePo>> records_ GUARDED_BY(recordsMutex_);
};

}  // namespace zvmg
