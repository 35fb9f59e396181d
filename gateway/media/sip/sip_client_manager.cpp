/*
 * Keeps one SIP agent process per served account and the stored account rows behind them. Stored
 * rows live in records_ by device id, and served accounts with their SipClient live in clients_.
 * Rows not yet served wait in waiting_ (device unknown) or waitingForRoom_ (device known,
 * maxAccounts reached). sipConfig messages add, change or move an account; the account number
 * belongs to at most one device id here. A watch thread restarts agents that end or stop sending
 * heartbeats, backing off through retries_. opMutex_ serialises whole operations, mutex_ guards
 * clients_, agentPath_ and deviceCheck_, and recordsMutex_ guards records_; where both are needed,
 * opMutex_ is taken before the other two.
 */
#include "media/sip/sip_client_manager.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/time.h"

namespace zvmg {

namespace {

constexpr const char* kAgentName = "SipAgent";

// Copies every account field except the port, which callers set from a fresh probe.
void fill(SipClient& client, const SipDeviceTablePo& record) {
    client.setDeviceId(record.getDevId());
    client.setSipAccount(record.getSipAccount());
    client.setSipPwd(record.getSipPwd());
    client.setSipDomain(record.getSipDomain());
    client.setDstAccount1(record.getSipDstAccount1());
    client.setDstAccount2(record.getSipDstAccount2());
}

}  // namespace

// The five values a sipConfig can change; device id and port are not among them, so they play no
// part in the unchanged check.
struct SipClientManager::AccountValues {
    std::string account, pwd, domain, dst1, dst2;

    static AccountValues of(const JsonObject& msg) {
        return {msg.getBodyString("sipAccount"), msg.getBodyString("sipClientPwd"),
                msg.getBodyString("sipDomain"), msg.getBodyString("dstSipAccount_1"),
                msg.getBodyString("dstSipAccount_2")};
    }
    static AccountValues of(const SipDeviceTablePo& r) {
        return {r.getSipAccount(), r.getSipPwd(), r.getSipDomain(), r.getSipDstAccount1(),
                r.getSipDstAccount2()};
    }
    // Memberwise, so a change in any field, the password included, counts as a change and restarts
    // the agent.
    bool operator==(const AccountValues&) const = default;
    void store(SipDeviceTablePo& r) const {
        r.setSipAccount(account);
        r.setSipPwd(pwd);
        r.setSipDomain(domain);
        r.setSipDstAccount1(dst1);
        r.setSipDstAccount2(dst2);
    }
};

// Built on first use; its destructor runs stop, so agents are ended at process exit.
SipClientManager& SipClientManager::getInstance() {
    static SipClientManager manager;
    return manager;
}

SipClientManager::SipClientManager() : SipClientManager(Timings{}) {}

SipClientManager::SipClientManager(Timings timings) : timings_(timings) {}

SipClientManager::~SipClientManager() {
    stop();
}

// Read by deviceKnown; until a check is set every device counts as unknown and its account only
// waits.
void SipClientManager::setDeviceCheck(DeviceCheck check) {
    platform::MutexLock lock(mutex_);
    deviceCheck_ = std::move(check);
}

// The agent is looked for next to the running program under kAgentName.
void SipClientManager::start() {
    const std::string dir = platform::programDir();
    if (dir.empty()) {
        ZV_LOG_ERROR("SIP accounts not started: the program directory cannot be read");
        return;
    }
    start(platform::joinPath(dir, kAgentName));
}

// A second start while the watch thread runs does nothing. agentPath_ is set before the load
// because launchClient launches nothing while the path is empty. A failed load does not stop the
// start: watchPass reads the table again until it succeeds. Clients are collected under mutex_ and
// launched after it is released, since launchClient takes mutex_ itself through agentPath.
void SipClientManager::start(const std::string& agentPath) {
    platform::MutexLock life(lifeMutex_);
    if (watchThread_.joinable() || agentPath.empty()) return;
    {
        platform::MutexLock lock(mutex_);
        agentPath_ = agentPath;
    }
    stop_.store(false);
    {
        platform::MutexLock op(opMutex_);
        if (loadStored() != 0)
            ZV_LOG_ERROR("stored SIP accounts cannot be read now; read again at every watch pass");
        // The accounts read or configured before the start get their agents now.
        std::vector<std::shared_ptr<SipClient>> waiting;
        {
            platform::MutexLock lock(mutex_);
            for (auto& [id, client] : clients_)
                if (!client->running()) waiting.push_back(client);
        }
        for (auto& client : waiting) launchClient(*client);
    }
    // Wakes the watch thread on stop, so it sleeps whole intervals instead of polling the flag.
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The thread gets the descriptor by value and never reads stopFd_, which stop closes only
    // after the join.
    watchThread_ = platform::Thread([this, fd = stopFd_] { watchdogThread(fd); });
}

// The order matters: the flag and the eventfd write end the thread's wait at once, and the join
// comes before opMutex_ is taken, because each watch pass runs under opMutex_. Clients are swapped
// out under mutex_ and killed after it is released, since each kill may wait out termGrace.
void SipClientManager::stop() {
    platform::MutexLock life(lifeMutex_);
    stop_.store(true);
    if (stopFd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(stopFd_, &one, sizeof one);
    }
    watchThread_.join();
    watchThread_ = platform::Thread();
    if (stopFd_ >= 0) ::close(stopFd_);
    stopFd_ = -1;
    platform::MutexLock op(opMutex_);
    std::map<std::string, std::shared_ptr<SipClient>> clients;
    {
        platform::MutexLock lock(mutex_);
        clients.swap(clients_);
        agentPath_.clear();  // as before a start: what comes now is stored, started by the next start
    }
    for (auto& [id, client] : clients) client->kill();
    retries_.clear();
    waiting_.clear();  // the next load sorts the records again
    waitingForRoom_.clear();
    // The next start or load reads the table again.
    loaded_ = false;
}

std::string SipClientManager::agentPath() {
    platform::MutexLock lock(mutex_);
    return agentPath_;
}

SipDeviceTableDao* SipClientManager::dao() {
    if (!dao_) dao_ = std::make_unique<SipDeviceTableDao>();
    return dao_.get();
}

// The probed port is only free now; launch rebinds it and moves to another port if it has been
// taken meanwhile.
std::shared_ptr<SipClient> SipClientManager::makeClient(const SipDeviceTablePo& record) {
    auto client = std::make_shared<SipClient>(timings_.client);
    fill(*client, record);
    client->setLocalPort(PortPool::getInstance().getFreeUdpPort());
    return client;
}

// Outcomes of launch: 0 logs, -2 means an agent already runs, and -1 or -3 schedule a retry that
// watchPass honours.
void SipClientManager::launchClient(SipClient& client) {
    const std::string path = agentPath();
    if (path.empty()) return;  // before start: stored, started by start
    // A probe that found no free port is not retried on port 0.
    if (client.getLocalPort() <= 0) client.setLocalPort(PortPool::getInstance().getFreeUdpPort());
    const int rc = client.launch(path);
    if (rc == 0) {
        ZV_LOG_INFO("SIP agent of device %s started, pid %d, local port %d", client.getDeviceId().c_str(),
                    static_cast<int>(client.pid()), client.getLocalPort());
        return;
    }
    if (rc == -2) return;
    scheduleRetry(client, rc == -1 ? "its account or port is missing" : std::strerror(client.lastError()));
}

// Doubles the delay per failure up to longestRetry; the loop stops doubling once the cap is
// reached, so a long streak cannot overflow. With firstRetry 1 s and longestRetry 8 s, failures 1
// to 5 give 1, 2, 4, 8 and 8 s. logged stays set until the entry is erased, after a run past
// quickExit or an account change.
void SipClientManager::scheduleRetry(SipClient& client, const char* why) {
    Retry& retry = retries_[client.getDeviceId()];
    ++retry.failures;
    auto delay = timings_.firstRetry;
    for (int i = 1; i < retry.failures && delay < timings_.longestRetry; ++i) delay *= 2;
    delay = std::min(delay, timings_.longestRetry);
    retry.next = std::chrono::steady_clock::now() + delay;
    // One line per streak of failures, not one per retry.
    if (!retry.logged) {
        ZV_LOG_ERROR("SIP agent of device %s cannot run (%s); retried every %lld ms at most",
                     client.getDeviceId().c_str(), why,
                     static_cast<long long>(timings_.longestRetry.count()));
        retry.logged = true;
    }
}

// The public way to load; callers that already hold opMutex_ use loadStored.
int SipClientManager::loadFromDb() {
    platform::MutexLock op(opMutex_);
    return loadStored();
}

// Reads the table once per start. loaded_ is set only after selectAll succeeds, so a failure
// leaves it clear for the next try. A row is copied before its ownership moves into records_, so
// it can still be served. A known device without room lands both in waiting_ and, through
// roomToServe, in waitingForRoom_.
int SipClientManager::loadStored() {
    if (loaded_) return 0;
    std::vector<std::unique_ptr<SipDeviceTablePo>> rows;
    // A file without the table holds no account (the start's table check names it): read as empty.
    if (const int rc = dao()->selectAll(rows); rc != 0 && rc != database::kNoTable) return rc;
    loaded_ = true;
    for (auto& row : rows) {
        const std::string id = row->getDevId();
        if (id.empty() || findClient(id)) continue;
        const SipDeviceTablePo record = *row;
        addRecord(id, std::move(row));
        const bool known = deviceKnown(id);
        if (known && roomToServe(id)) {
            serve(id, record, "loaded");
            continue;
        }
        if (std::find(waiting_.begin(), waiting_.end(), id) == waiting_.end()) waiting_.push_back(id);
        if (!known) ZV_LOG_INFO("SIP account of device %s waits for its talk device", id.c_str());
    }
    return 0;
}

// Counts every served account, running or waiting for a retry, so each of them holds a slot.
std::size_t SipClientManager::servedCount() {
    platform::MutexLock lock(mutex_);
    return clients_.size();
}

// When full, it also queues the id once in waitingForRoom_ and logs at every call.
bool SipClientManager::roomToServe(const std::string& deviceId) {
    const std::size_t served = servedCount();
    if (served < timings_.maxAccounts) return true;
    ZV_LOG_ERROR("SIP account of device %s waits: %zu SIP accounts are served already", deviceId.c_str(),
                 served);
    if (std::find(waitingForRoom_.begin(), waitingForRoom_.end(), deviceId) == waitingForRoom_.end())
        waitingForRoom_.push_back(deviceId);
    return false;
}

// First in, first served. An entry already served, no longer known, or without a record is dropped
// from the queue, not put back.
void SipClientManager::serveWaitingForRoom() {
    while (!waitingForRoom_.empty() && servedCount() < timings_.maxAccounts) {
        const std::string id = waitingForRoom_.front();
        waitingForRoom_.pop_front();
        if (findClient(id) || !deviceKnown(id)) continue;
        std::unique_ptr<SipDeviceTablePo> record = findRecord(id);
        if (record) serve(id, *record, "served now that a slot is free");
    }
}

// The client is registered before its launch, so a failed launch still keeps its slot and is
// retried by the watch pass.
void SipClientManager::serve(const std::string& deviceId, const SipDeviceTablePo& record, const char* why) {
    forgetWaiting(deviceId);
    std::shared_ptr<SipClient> client = makeClient(record);
    addClient(deviceId, client);
    ZV_LOG_INFO("SIP account of device %s %s, agent port %d", deviceId.c_str(), why, client->getLocalPort());
    launchClient(*client);
}

void SipClientManager::makeRoomToWait() {
    // Only accounts whose id is still no talk device count and give way: one whose device exists waits
    // for room among the served ones only, and is never dropped for an account of an unknown id.
    std::vector<std::string> unknown;
    for (const std::string& id : waiting_)
        if (!deviceKnown(id)) unknown.push_back(id);
    if (unknown.size() < timings_.maxWaiting) return;
    // The only caller returns earlier when maxWaiting is 0, so drop is at least 1 and within
    // unknown. With maxWaiting 3 and 4 unknown ids waiting, two are dropped, the oldest first
    // since waiting_ is appended at its end, leaving room for the new one.
    const std::size_t drop = unknown.size() - timings_.maxWaiting + 1;
    for (std::size_t k = 0; k < drop; ++k) {
        const std::string& oldest = unknown[k];
        dropAccount(oldest);
        ZV_LOG_INFO(
            "SIP account of device %s dropped: it waited longest for its talk device, and %zu "
            "accounts wait at most",
            oldest.c_str(), timings_.maxWaiting);
    }
}

void SipClientManager::forgetWaiting(const std::string& deviceId) {
    waiting_.remove(deviceId);
    waitingForRoom_.remove(deviceId);
}

// Takes the account out of clients_ and records_ first, then kills the agent outside both locks.
// It deletes the table row only when the account was in memory, which is why callers load before
// dropping.
SipClientManager::Dropped SipClientManager::dropAccount(const std::string& deviceId) {
    std::shared_ptr<SipClient> client;
    {
        platform::MutexLock lock(mutex_);
        auto it = clients_.find(deviceId);
        if (it != clients_.end()) {
            client = it->second;
            clients_.erase(it);
        }
    }
    bool hadRecord;
    {
        platform::MutexLock lock(recordsMutex_);
        hadRecord = records_.erase(deviceId) > 0;
    }
    if (!client && !hadRecord) return Dropped::nothing;
    if (client) client->kill();
    retries_.erase(deviceId);
    forgetWaiting(deviceId);
    if (dao()->deleteRecord(deviceId) != 0)
        ZV_LOG_ERROR("SIP account row of device %s could not be removed", deviceId.c_str());
    return client ? Dropped::served : Dropped::waiting;
}

// Searches served and waiting accounts alike; returns the first other id with that number, or an
// empty string.
std::string SipClientManager::accountHolder(const std::string& account, const std::string& deviceId) {
    platform::MutexLock lock(recordsMutex_);
    for (const auto& [id, record] : records_)
        if (id != deviceId && record->getSipAccount() == account) return id;
    return {};
}

// deviceKnown is asked before opMutex_ is taken, so the check runs outside every lock of this
// class.
void SipClientManager::addSipAccount(const JsonObject* msg) {
    if (!msg) return;
    const std::string deviceId = msg->getBodyString("deviceId");
    if (deviceId.empty()) {
        ZV_LOG_INFO("sipConfig without deviceId ignored");
        return;
    }
    // An account that comes before its talk device is kept and served once the device exists.
    const bool known = deviceKnown(deviceId);
    const AccountValues values = AccountValues::of(*msg);
    platform::MutexLock op(opMutex_);
    // Weighed against the stored accounts, or not at all: a number stored under another id must move.
    if (loadStored() != 0) {
        ZV_LOG_ERROR("sipConfig for %s refused: the stored SIP accounts cannot be read", deviceId.c_str());
        return;
    }
    applySipConfig(deviceId, known, values);
    // A moved account may have freed a slot.
    serveWaitingForRoom();
}

// The holder loses its whole account, including its table row and its agent; nothing moves when no
// holder exists.
void SipClientManager::moveAccount(const std::string& holder, const std::string& deviceId) {
    if (holder.empty()) return;
    const bool served = dropAccount(holder) == Dropped::served;
    ZV_LOG_INFO("SIP account of device %s moved to device %s, whose sipConfig names it%s", holder.c_str(),
                deviceId.c_str(), served ? "; its agent ended" : "");
}

// A new record is weighed against the slots. Example: with maxAccounts 4 and 4 served, a holder
// that is served gives its slot up, leaving 3, so the config is taken. The holder is dropped
// before the insert because the account number is the table's key.
void SipClientManager::applySipConfig(const std::string& deviceId, bool known, const AccountValues& values) {
    std::unique_ptr<SipDeviceTablePo> record = findRecord(deviceId);
    // The account number is the table's key: the id that holds it now gives it up to this one.
    const std::string holder = accountHolder(values.account, deviceId);
    if (!record) {
        std::size_t served = servedCount();
        if (!holder.empty() && findClient(holder)) --served;  // its slot comes with the account
        if (known && served >= timings_.maxAccounts) {
            ZV_LOG_ERROR("sipConfig for %s refused: %zu SIP accounts are served already", deviceId.c_str(),
                         served);
            return;
        }
        if (!known && timings_.maxWaiting == 0) {
            ZV_LOG_ERROR("sipConfig for %s refused: it names no talk device", deviceId.c_str());
            return;
        }
        moveAccount(holder, deviceId);
        if (!known) makeRoomToWait();
        record = std::make_unique<SipDeviceTablePo>();
        record->setDevId(deviceId);
        values.store(*record);
        if (const int stored = dao()->insertRecord(record.get()); stored != 0) {
            // Served unstored, it would be lost at the next start without a word: the file lacks the table.
            if (stored == database::kNoTable) {
                ZV_LOG_ERROR("sipConfig for %s refused: gwstore.db has no table tb_sip_device to store it in",
                             deviceId.c_str());
                return;
            }
            // A row no account here holds (one left by a removal that failed earlier, one without a
            // device id) has the number: an agent now would register it a second time at the next start.
            // The row of a holder moved just now is no such row: its agent has ended, and the next start
            // serves the number from that row alone, so this one runs meanwhile.
            if (holder.empty() && dao()->hasAccount(values.account) == 1) {
                ZV_LOG_ERROR(
                    "sipConfig for %s refused: another row of tb_sip_device holds its account number",
                    deviceId.c_str());
                return;
            }
            ZV_LOG_ERROR("SIP account of device %s could not be stored; it runs until the gateway stops",
                         deviceId.c_str());
        }
        const SipDeviceTablePo stored = *record;
        addRecord(deviceId, std::move(record));
        if (!known) {
            waiting_.push_back(deviceId);
            ZV_LOG_INFO("SIP account of device %s stored; its agent starts once the talk device exists",
                        deviceId.c_str());
            return;
        }
        serve(deviceId, stored, "added");
        return;
    }
    // Compares with the stored values; an identical sipConfig leaves a running agent alone.
    if (AccountValues::of(*record) == values) {
        ZV_LOG_INFO("sipConfig for %s: account unchanged", deviceId.c_str());
        return;
    }
    moveAccount(holder, deviceId);
    values.store(*record);
    if (dao()->updateRecord(record.get()) != 0)
        ZV_LOG_ERROR("changed SIP account of device %s could not be stored", deviceId.c_str());
    {
        platform::MutexLock lock(recordsMutex_);
        // Assigned rather than passed to addRecord, whose emplace would keep the old entry;
        // findRecord handed out a copy, so changes to record reach records_ only here.
        records_[deviceId] = std::make_unique<SipDeviceTablePo>(*record);
    }
    std::shared_ptr<SipClient> client = findClient(deviceId);
    if (!client) {
        if (!known) {
            ZV_LOG_INFO(
                "changed SIP account of device %s stored; its agent starts once the talk device "
                "exists",
                deviceId.c_str());
            return;
        }
        if (!roomToServe(deviceId)) return;
        retries_.erase(deviceId);
        serve(deviceId, *record, "changed");
        return;
    }
    // The old agent ends before the new values and a fresh port are filled in, and the cleared
    // retry entry lets the launch start a new streak.
    client->kill();
    fill(*client, *record);
    client->setLocalPort(PortPool::getInstance().getFreeUdpPort());
    retries_.erase(deviceId);
    ZV_LOG_INFO("SIP account of device %s changed, agent port %d", deviceId.c_str(), client->getLocalPort());
    launchClient(*client);
}

// The check is copied under mutex_ and called after it is released.
bool SipClientManager::deviceKnown(const std::string& deviceId) {
    DeviceCheck check;
    {
        platform::MutexLock lock(mutex_);
        check = deviceCheck_;
    }
    return check && check(deviceId);
}

// When the load serves the device, findClient then finds it and nothing more is done.
void SipClientManager::deviceAdded(const std::string& deviceId) {
    if (deviceId.empty() || !deviceKnown(deviceId)) return;
    platform::MutexLock op(opMutex_);
    (void)loadStored();  // a load serves it, or it is not stored
    if (findClient(deviceId)) return;
    std::unique_ptr<SipDeviceTablePo> record = findRecord(deviceId);
    if (!record || !roomToServe(deviceId)) return;
    serve(deviceId, *record, "served now that its talk device exists");
}

// A dropped account frees a slot for the oldest account waiting for room.
void SipClientManager::removeAccount(const std::string& deviceId) {
    if (deviceId.empty()) return;
    platform::MutexLock op(opMutex_);
    (void)loadStored();  // so a stored account of the device goes with its row
    if (dropAccount(deviceId) == Dropped::nothing) return;
    ZV_LOG_INFO("SIP account of device %s removed with its talk device", deviceId.c_str());
    serveWaitingForRoom();
}

// Takes only mutex_, not opMutex_, so it does not wait for a watch pass or a sipConfig in
// progress.
void SipClientManager::keepalive(const std::string& deviceId) {
    if (deviceId.empty()) return;
    platform::MutexLock lock(mutex_);
    auto it = clients_.find(deviceId);
    // A heartbeat counts only for an agent this manager runs.
    if (it != clients_.end() && it->second->running()) it->second->touchHeartbeat();
}

// 0 for an empty or unserved id, while accountPort gives -1 for the same cases.
int SipClientManager::getPort(const std::string& deviceId) {
    if (deviceId.empty()) return 0;
    platform::MutexLock lock(mutex_);
    auto it = clients_.find(deviceId);
    return it == clients_.end() ? 0 : it->second->getLocalPort();
}

int SipClientManager::accountPort(const std::string& deviceId) {
    if (deviceId.empty()) return -1;
    platform::MutexLock lock(mutex_);
    auto it = clients_.find(deviceId);
    return it == clients_.end() ? -1 : it->second->getLocalPort();
}

bool SipClientManager::exists(const std::string& deviceId) {
    return !deviceId.empty() && findClient(deviceId) != nullptr;
}

// The shared pointer keeps the client usable after it is dropped from clients_.
std::shared_ptr<SipClient> SipClientManager::findClient(const std::string& deviceId) {
    if (deviceId.empty()) return nullptr;
    platform::MutexLock lock(mutex_);
    auto it = clients_.find(deviceId);
    return it == clients_.end() ? nullptr : it->second;
}

// An id already present keeps its client.
void SipClientManager::addClient(const std::string& deviceId, std::shared_ptr<SipClient> client) {
    if (deviceId.empty() || !client) return;
    platform::MutexLock lock(mutex_);
    clients_.emplace(deviceId, std::move(client));
}

// Returns a copy, readable and changeable without recordsMutex_.
std::unique_ptr<SipDeviceTablePo> SipClientManager::findRecord(const std::string& deviceId) {
    if (deviceId.empty()) return nullptr;
    platform::MutexLock lock(recordsMutex_);
    auto it = records_.find(deviceId);
    return it == records_.end() ? nullptr : std::make_unique<SipDeviceTablePo>(*it->second);
}

void SipClientManager::addRecord(const std::string& deviceId, std::unique_ptr<SipDeviceTablePo> record) {
    if (deviceId.empty() || !record) return;
    platform::MutexLock lock(recordsMutex_);
    records_.emplace(deviceId, std::move(record));
}

// Descriptors are collected afresh each round, since agents come and go between passes. The stop
// eventfd is never read, so once written every later wait returns at once. Rounding the remainder
// up keeps a sub-millisecond rest from becoming a zero timeout that spins.
void SipClientManager::watchdogThread(int stopFd) {
    ZV_LOG_INFO("SIP agent watch thread started, thread id %d",
                static_cast<int>(platform::getCurrentThreadId()));
    while (!stop_.load()) {
        std::vector<int> fds{stopFd};
        {
            platform::MutexLock lock(mutex_);
            for (auto& [id, client] : clients_) fds.push_back(client->exitFd());
        }
        // Waits one interval, or less when an agent ends or stop is requested.
        platform::Deadline interval(timings_.watchInterval);
        while (!stop_.load() && !interval.expired()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(interval.left());
            if (platform::waitReadable(fds, left) > 0) break;
        }
        if (stop_.load()) break;
        // Taken only after the wait, so operations under opMutex_ are never held up by the sleep.
        platform::MutexLock op(opMutex_);
        watchPass();
    }
}

// Works on a snapshot of the clients so mutex_ is not held while agents are killed or launched.
// `now` is read once and compared with every pending retry.
void SipClientManager::watchPass() {
    if (!loaded_ && loadStored() == 0) ZV_LOG_INFO("stored SIP accounts read");
    std::vector<std::shared_ptr<SipClient>> clients;
    {
        platform::MutexLock lock(mutex_);
        for (auto& [id, client] : clients_) clients.push_back(client);
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto& client : clients) {
        if (stop_.load()) return;
        const std::string& id = client->getDeviceId();
        // An agent that ends before quickExit has passed gets a new port and a backoff; one that
        // ran longer is started again at once.
        if (client->running() && client->reapIfExited()) {
            if (client->sinceLaunch() < timings_.quickExit) {
                // It may not get its port: the next try probes a new one.
                client->setLocalPort(PortPool::getInstance().getFreeUdpPort());
                scheduleRetry(*client, "it ended right after its start");
            } else {
                ZV_LOG_INFO("SIP agent of device %s ended; started again", id.c_str());
                launchClient(*client);
            }
            continue;
        }
        if (client->running()) {
            // launch touches the heartbeat, so a new agent has a full heartbeatTimeout for its
            // first heartbeat.
            if (client->isHeartbeatTimedOut()) {
                ZV_LOG_INFO("SIP agent of device %s sent no heartbeat in time; started again", id.c_str());
                client->kill();
                launchClient(*client);
            } else if (client->sinceLaunch() >= timings_.quickExit) {
                retries_.erase(id);  // up and running: the next failure starts a new streak
            }
            continue;
        }
        // Not running: launched when no retry is pending or its time has come.
        auto it = retries_.find(id);
        if (it == retries_.end() || now >= it->second.next) launchClient(*client);
    }
}

}  // namespace zvmg
