// The SIP account manager with a stand-in agent: a shell script that writes its arguments and the line it
// reads on its standard input into a file named after its port, then sleeps.
#include "media/sip/sip_client_manager.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/database/gateway_db.h"
#include "fixtures/log_capture.h"
#include "fixtures/raw_sqlite.h"
#include "platform/paths.h"
#include "sip_test_util.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using zvmg::JsonObject;
using zvmg::SipClientManager;

using siptest::readFile;
using siptest::waitUntil;

std::unique_ptr<JsonObject> sipConfig(const std::string& dev, const std::string& domain,
                                      const std::string& pwd = "s3cret-pw") {
    auto m = std::make_unique<JsonObject>();
    m->setHeadString("cmd", "sipConfig");
    m->setBodyString("deviceId", dev);
    m->setBodyString("sipAccount", "1001");
    m->setBodyString("sipClientPwd", pwd);
    m->setBodyString("sipDomain", domain);
    m->setBodyString("dstSipAccount_1", "2001");
    m->setBodyString("dstSipAccount_2", "2002");
    return m;
}

// A "sipConfig" of its own account number (the table's key: one per account).
std::unique_ptr<JsonObject> accountOf(const std::string& dev, int n) {
    auto m = sipConfig(dev, "x.test");
    m->setBodyString("sipAccount", std::to_string(3000 + n));
    return m;
}

class SipManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setProgramDir(dir_.path());
        zvmg::GatewayDb::getInstance().initDatabase();
        agent_ = dir_.file("agent.sh");
        std::ofstream(agent_) << "#!/bin/sh\nread pw\nprintf '%s|' \"$@\" > \"" << dir_.path()
                              << "/run.$5.tmp\"\necho \"$pw\" >> \"" << dir_.path() << "/run.$5.tmp\"\n"
                              << "mv \"" << dir_.path() << "/run.$5.tmp\" \"" << dir_.path()
                              << "/run.$5\"\nexec sleep 60\n";
        chmod(agent_.c_str(), 0755);
    }
    void TearDown() override { platform::setProgramDir(""); }

    SipClientManager::Timings fast() {
        SipClientManager::Timings t;
        t.watchInterval = 50ms;
        t.quickExit = 200ms;
        t.firstRetry = 100ms;
        t.longestRetry = 400ms;
        return t;
    }
    std::string runFile(int port) { return dir_.file("run." + std::to_string(port)); }
    // How many agents have started on the account of accountOf(..., n): each writes its own run file.
    int agentsStartedFor(int n) {
        const std::string account = "|" + std::to_string(3000 + n) + "|";
        int count = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
            const std::string name = e.path().filename();
            if (name.rfind("run.", 0) == 0 && name.find(".tmp") == std::string::npos &&
                readFile(e.path()).find(account) != std::string::npos)
                ++count;
        }
        return count;
    }
    void removeRunFiles() {
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
            if (e.path().filename().string().rfind("run.", 0) == 0) std::filesystem::remove(e.path());
    }
    static std::vector<std::string> rowsOf(int n) {
        zvmg::SipDeviceTableDao dao;
        std::vector<std::string> ids;
        for (auto& r : dao.selectAll())
            if (r->getSipAccount() == std::to_string(3000 + n)) ids.push_back(r->getDevId());
        return ids;
    }
    static std::string cmdline(pid_t pid) {
        std::string s = readFile("/proc/" + std::to_string(pid) + "/cmdline");
        for (char& c : s)
            if (c == '\0') c = ' ';
        return s;
    }

    testutil::TempDir dir_;
    std::string agent_;
};

TEST_F(SipManagerTest, NewAccountStartsTheAgentWithSevenWordsAndThePasswordOnStdin) {
    testutil::LogCapture logs;
    SipClientManager m(fast());
    m.setDeviceCheck([](const std::string& id) { return id == "talk1"; });
    m.start(agent_);
    m.addSipAccount(sipConfig("talk1", "127.0.0.1:5070").get());
    const int port = m.getPort("talk1");
    ASSERT_GT(port, 0);
    EXPECT_TRUE(m.exists("talk1"));
    ASSERT_TRUE(waitUntil([&] { return access(runFile(port).c_str(), F_OK) == 0; }));
    EXPECT_EQ(readFile(runFile(port)),
              "talk1|1001|-|127.0.0.1:5070|" + std::to_string(port) + "|2001|2002|s3cret-pw\n");
    auto client = m.findClient("talk1");
    ASSERT_TRUE(client && client->running());
    EXPECT_EQ(cmdline(client->pid()).find("s3cret"), std::string::npos) << cmdline(client->pid());

    // The row holds the account, so a restart of the gateway serves it again.
    zvmg::SipDeviceTableDao dao;
    auto rows = dao.selectAll();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->getSipDomain(), "127.0.0.1:5070");

    // Unknown devices, empty ids and unknown lookups.
    m.addSipAccount(accountOf("stranger", 1).get());
    EXPECT_FALSE(m.exists("stranger"));
    EXPECT_FALSE(m.exists(""));
    EXPECT_EQ(m.getPort("nobody"), 0);
    m.stop();
    EXPECT_FALSE(client->running());
    for (auto& line : logs.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(SipManagerTest, UnchangedConfigDoesNothingChangedDomainRestartsOnANewPortAndUpdatesTheRow) {
    SipClientManager m(fast());
    m.setDeviceCheck([](const std::string&) { return true; });
    m.start(agent_);
    m.addSipAccount(sipConfig("talk1", "a.test").get());
    const int port = m.getPort("talk1");
    auto client = m.findClient("talk1");
    ASSERT_TRUE(waitUntil([&] { return access(runFile(port).c_str(), F_OK) == 0; }));
    const pid_t pid = client->pid();
    m.addSipAccount(sipConfig("talk1", "a.test").get());
    EXPECT_EQ(client->pid(), pid);
    EXPECT_EQ(m.getPort("talk1"), port);

    m.addSipAccount(sipConfig("talk1", "b.test").get());
    const int port2 = m.getPort("talk1");
    EXPECT_NE(client->pid(), pid);
    ASSERT_TRUE(waitUntil([&] { return access(runFile(port2).c_str(), F_OK) == 0; }));
    EXPECT_NE(readFile(runFile(port2)).find("|b.test|"), std::string::npos);
    zvmg::SipDeviceTableDao dao;
    auto rows = dao.selectAll();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->getSipDomain(), "b.test");
    // The old agent is gone and reaped.
    EXPECT_NE(kill(pid, 0), 0);

    // The talk device goes: its agent ends, its row goes.
    m.removeAccount("talk1");
    EXPECT_FALSE(m.exists("talk1"));
    EXPECT_TRUE(dao.selectAll().empty());
}

TEST_F(SipManagerTest, KilledAgentIsRestartedOnItsPortAndSilentOneAfterTheHeartbeatTimeout) {
    auto t = fast();
    t.client.heartbeatTimeout = 1500ms;
    SipClientManager m(t);
    m.setDeviceCheck([](const std::string&) { return true; });
    m.start(agent_);
    m.addSipAccount(sipConfig("talk1", "a.test").get());
    const int port = m.getPort("talk1");
    auto client = m.findClient("talk1");
    ASSERT_TRUE(waitUntil([&] { return access(runFile(port).c_str(), F_OK) == 0; }));
    std::this_thread::sleep_for(300ms);  // past the quick-exit limit
    const pid_t first = client->pid();
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return client->running() && client->pid() != first; }, 1000ms));
    EXPECT_EQ(m.getPort("talk1"), port);

    // Heartbeats keep it; silence restarts it.
    const pid_t second = client->pid();
    for (int i = 0; i < 10; ++i) {
        m.keepalive("talk1");
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(client->pid(), second);
    ASSERT_TRUE(waitUntil([&] { return client->pid() != second && client->running(); }, 3000ms));
    EXPECT_EQ(m.getPort("talk1"), port);
}

TEST_F(SipManagerTest, AgentThatCannotStartIsRetriedWithBackOffAndAQuickExitGetsANewPort) {
    testutil::LogCapture logs;
    SipClientManager m(fast());
    m.setDeviceCheck([](const std::string&) { return true; });
    m.start(dir_.file("missing-agent"));
    m.addSipAccount(sipConfig("talk1", "a.test").get());
    std::this_thread::sleep_for(1500ms);
    // Back-off 100, 200, 400, 400 ms: a handful of tries, not one every pass; one line for the streak.
    EXPECT_EQ(logs.count("cannot run"), 1);
    EXPECT_FALSE(m.findClient("talk1")->running());
    m.stop();

    // An agent that ends at once gets a freshly probed port for its next try.
    const std::string quitter = dir_.file("quit.sh");
    std::ofstream(quitter) << "#!/bin/sh\nexit 1\n";
    chmod(quitter.c_str(), 0755);
    SipClientManager q(fast());
    q.setDeviceCheck([](const std::string&) { return true; });
    q.start(quitter);
    q.addSipAccount(sipConfig("talk2", "a.test").get());
    const int port = q.getPort("talk2");
    EXPECT_TRUE(waitUntil([&] { return q.getPort("talk2") != port; }, 2000ms));
}

TEST_F(SipManagerTest, BeforeStartTheAccountIsStoredWithAPortButNoAgentAndStartServesIt) {
    SipClientManager m(fast());
    m.setDeviceCheck([](const std::string&) { return true; });
    m.addSipAccount(sipConfig("talk1", "a.test").get());
    EXPECT_GT(m.getPort("talk1"), 0);
    EXPECT_FALSE(m.findClient("talk1")->running());
    m.keepalive("talk1");  // no agent runs: nothing to keep alive
    EXPECT_FALSE(m.findClient("talk1")->running());

    // A second manager (the next run of the gateway) starts the stored account.
    SipClientManager next(fast());
    next.setDeviceCheck([](const std::string&) { return true; });
    next.start(agent_);
    ASSERT_TRUE(next.exists("talk1"));
    const int port = next.getPort("talk1");
    EXPECT_TRUE(waitUntil([&] { return access(runFile(port).c_str(), F_OK) == 0; }));
}

// "sipConfig" before "videoTalkDeviceConfig": the account is stored, not lost; its agent starts when the
// talk device is configured, and at the next run only once its talk device exists.
TEST_F(SipManagerTest, AccountBeforeItsTalkDeviceIsStoredAndServedOnceTheDeviceExists) {
    std::atomic<bool> configured{false};
    auto check = [&](const std::string& id) { return id == "talk1" && configured.load(); };
    SipClientManager m(fast());
    m.setDeviceCheck(check);
    m.start(agent_);
    m.addSipAccount(sipConfig("talk1", "early.test").get());
    EXPECT_FALSE(m.exists("talk1"));
    ASSERT_NE(nullptr, m.findRecord("talk1"));
    zvmg::SipDeviceTableDao dao;
    ASSERT_EQ(1u, dao.selectAll().size());
    m.deviceAdded("talk1");  // not configured yet: still waiting
    EXPECT_FALSE(m.exists("talk1"));

    configured = true;
    m.deviceAdded("talk1");
    ASSERT_TRUE(m.exists("talk1"));
    const int port = m.getPort("talk1");
    ASSERT_GT(port, 0);
    ASSERT_TRUE(waitUntil([&] { return access(runFile(port).c_str(), F_OK) == 0; }));
    EXPECT_NE(readFile(runFile(port)).find("|early.test|"), std::string::npos);
    m.deviceAdded("talk1");  // again: the same agent
    EXPECT_EQ(port, m.getPort("talk1"));
    m.stop();

    // The next run: served only while its talk device exists.
    configured = false;
    SipClientManager next(fast());
    next.setDeviceCheck(check);
    next.start(agent_);
    EXPECT_FALSE(next.exists("talk1"));
    configured = true;
    next.deviceAdded("talk1");
    EXPECT_TRUE(next.exists("talk1"));
    next.stop();
}

TEST_F(SipManagerTest, AccountsAreCapped) {
    auto t = fast();
    t.maxAccounts = 2;
    testutil::LogCapture logs;
    SipClientManager m(t);
    m.setDeviceCheck([](const std::string&) { return true; });
    for (int i = 0; i < 3; ++i) m.addSipAccount(accountOf(std::string(1, char('a' + i)), i).get());
    EXPECT_TRUE(m.exists("b"));
    EXPECT_FALSE(m.exists("c"));
    EXPECT_TRUE(logs.contains("SIP accounts are served already"));
}

// The ids the device check knows; the test adds to them while the manager runs.
class KnownDevices {
  public:
    explicit KnownDevices(std::set<std::string> ids) : ids_(std::move(ids)) {}
    void add(const std::string& id) {
        std::lock_guard lock(mutex_);
        ids_.insert(id);
    }
    SipClientManager::DeviceCheck check() {
        return [this](const std::string& id) {
            std::lock_guard lock(mutex_);
            return ids_.count(id) > 0;
        };
    }

  private:
    std::mutex mutex_;
    std::set<std::string> ids_;
};

// Accounts for ids that never become talk devices (a mistyped id, a platform that pushes accounts for
// devices that never arrive) wait apart: they never keep a real device's account out, also after a
// restart on the same database file, and the one that waited longest gives way to a new one.
TEST_F(SipManagerTest, WaitingAccountsNeverKeepARealDevicesAccountOut) {
    KnownDevices devices({"real1", "real2", "real3"});
    auto check = devices.check();
    auto account = accountOf;
    zvmg::SipDeviceTableDao dao;
    auto rowIds = [&] {
        std::vector<std::string> ids;
        for (auto& r : dao.selectAll()) ids.push_back(r->getDevId());
        return ids;
    };
    auto t = fast();
    t.maxAccounts = 2;
    t.maxWaiting = 3;
    testutil::LogCapture logs;
    {
        SipClientManager m(t);
        m.setDeviceCheck(check);
        m.start(agent_);
        for (int i = 0; i < 5; ++i) m.addSipAccount(account("ghost" + std::to_string(i), i).get());
        // The newest three wait; the two oldest gave way, rows and all.
        EXPECT_EQ((std::vector<std::string>{"ghost2", "ghost3", "ghost4"}), rowIds());
        EXPECT_EQ(nullptr, m.findRecord("ghost0"));
        EXPECT_NE(nullptr, m.findRecord("ghost4"));
        EXPECT_EQ(2, logs.count("waited longest for its talk device"));
        m.addSipAccount(account("real1", 10).get());
        EXPECT_TRUE(m.exists("real1"));
        EXPECT_FALSE(m.exists("ghost4"));
        m.stop();
    }
    // The next run, the same file, waiting accounts beyond a smaller bound: none is dropped at start
    // (a device that could not be loaded keeps its account), and none counts against the served ones.
    t.maxWaiting = 2;
    SipClientManager next(t);
    next.setDeviceCheck(check);
    next.start(agent_);
    EXPECT_TRUE(next.exists("real1"));
    EXPECT_EQ((std::vector<std::string>{"ghost2", "ghost3", "ghost4", "real1"}), rowIds());
    next.addSipAccount(account("real2", 11).get());
    EXPECT_TRUE(next.exists("real2"));
    const int port = next.getPort("real2");
    EXPECT_TRUE(waitUntil([&] { return access(runFile(port).c_str(), F_OK) == 0; }));
    // A new waiting account brings the waiting ones down to the bound, oldest first.
    next.addSipAccount(account("ghost5", 5).get());
    EXPECT_EQ((std::vector<std::string>{"ghost4", "real1", "real2", "ghost5"}), rowIds());

    // The served cap still holds: a third real device's account is refused, and an account that waited
    // for its device waits on (logged) while the cap is full, and is served once there is room.
    next.addSipAccount(account("real3", 12).get());
    EXPECT_FALSE(next.exists("real3"));
    EXPECT_TRUE(logs.contains("sipConfig for real3 refused: 2 SIP accounts are served already"));
    devices.add("ghost4");
    next.deviceAdded("ghost4");
    EXPECT_FALSE(next.exists("ghost4"));
    EXPECT_TRUE(logs.contains("SIP account of device ghost4 waits: 2 SIP accounts are served already"));
    // The slot real1 frees serves it at once.
    next.removeAccount("real1");
    EXPECT_TRUE(next.exists("ghost4"));
    // Served now, it no longer waits: a new waiting account does not drop it.
    next.addSipAccount(account("ghost6", 6).get());
    next.addSipAccount(account("ghost7", 7).get());
    EXPECT_EQ((std::vector<std::string>{"ghost4", "real2", "ghost6", "ghost7"}), rowIds());
    next.stop();
}

TEST_F(SipManagerTest, AnAccountWhoseDeviceExistsNeverGivesWayToWaitingOnes) {
    KnownDevices devices({"real1"});
    auto check = devices.check();
    auto account = accountOf;
    auto t = fast();
    t.maxAccounts = 1;
    t.maxWaiting = 2;
    SipClientManager m(t);
    m.setDeviceCheck(check);
    m.start(agent_);
    m.addSipAccount(account("real1", 0).get());
    m.addSipAccount(account("late", 1).get());
    devices.add("late");
    // Its device exists now, but the served cap is full: it waits for room, not for its device.
    m.deviceAdded("late");
    EXPECT_FALSE(m.exists("late"));
    for (int i = 0; i < 3; ++i) m.addSipAccount(account("ghost" + std::to_string(i), 2 + i).get());
    // Accounts of unknown ids give way among themselves only.
    EXPECT_NE(nullptr, m.findRecord("late"));
    EXPECT_EQ(nullptr, m.findRecord("ghost0"));
    EXPECT_NE(nullptr, m.findRecord("ghost2"));
    m.removeAccount("real1");
    EXPECT_TRUE(m.exists("late"));
    m.stop();
}

// A slot that an account frees serves at once the account that has waited longest for one (its talk
// device exists), whether the account ended with its device or moved to an id that waits.
TEST_F(SipManagerTest, AFreedSlotServesTheAccountThatHasWaitedLongestForOne) {
    KnownDevices devices({"real1"});
    auto t = fast();
    t.maxAccounts = 1;
    testutil::LogCapture logs;
    SipClientManager m(t);
    m.setDeviceCheck(devices.check());
    m.start(agent_);
    m.addSipAccount(accountOf("real1", 0).get());
    // Both come before their devices; late2's device comes first and finds every slot taken first.
    m.addSipAccount(accountOf("late1", 1).get());
    m.addSipAccount(accountOf("late2", 2).get());
    for (const char* id : {"late2", "late1"}) {
        devices.add(id);
        m.deviceAdded(id);
        EXPECT_FALSE(m.exists(id));
    }
    auto agentRuns = [&](const std::string& id) {
        const int port = m.getPort(id);
        return port > 0 && waitUntil([&] { return access(runFile(port).c_str(), F_OK) == 0; });
    };

    // Its talk device deleted, real1's slot goes to late2.
    m.removeAccount("real1");
    EXPECT_TRUE(m.exists("late2"));
    EXPECT_FALSE(m.exists("late1"));
    EXPECT_TRUE(agentRuns("late2"));

    // late2's account moves to an id that is no talk device: its slot goes to late1.
    m.addSipAccount(accountOf("late2-typo", 2).get());
    EXPECT_FALSE(m.exists("late2"));
    EXPECT_TRUE(m.exists("late1"));
    EXPECT_TRUE(agentRuns("late1"));
    EXPECT_EQ(2, logs.count("served now that a slot is free"));
    m.stop();
}

// An account number belongs to one device: a "sipConfig" that names a number stored under another id
// moves it there, whether that id waits (a mistyped id) or is served (its agent ends first), and the next
// start on the same database file serves what the last command said.
TEST_F(SipManagerTest, AnAccountNumberMovesToTheIdItsLastSipConfigNamesAlsoAfterARestart) {
    auto check = [](const std::string& id) { return id.rfind("door-typo", 0) != 0; };
    zvmg::SipDeviceTableDao dao;
    struct Case {
        const char* name;
        std::string from;  // the id the account is sent for first
        std::string to;    // the talk device the later "sipConfig" names
        bool toServed;     // `to` runs an account of its own already
        std::size_t maxAccounts;
    };
    const Case cases[] = {
        {"from a mistyped id that waits", "door-typo", "door-real", false, 1},
        // Every slot is taken by `from`: the account brings its slot along.
        {"from a served device", "door-old", "door-new", false, 1},
        {"from a served device to a served one", "door-a", "door-b", true, 2},
    };
    auto run = [&](const Case& c, int n, int own, int changed) {
        for (auto& r : dao.selectAll()) dao.deleteRecord(r->getDevId());
        const std::string accountText = "|" + std::to_string(3000 + n) + "|";
        testutil::LogCapture logs;
        auto t = fast();
        t.maxAccounts = c.maxAccounts;
        {
            SipClientManager m(t);
            m.setDeviceCheck(check);
            m.start(agent_);
            if (c.toServed) m.addSipAccount(accountOf(c.to, own).get());
            m.addSipAccount(accountOf(c.from, n).get());
            std::shared_ptr<zvmg::SipClient> old = m.findClient(c.from);
            EXPECT_EQ(check(c.from), old != nullptr);
            pid_t oldPid = 0;
            if (old) {
                ASSERT_TRUE(
                    waitUntil([&] { return access(runFile(old->getLocalPort()).c_str(), F_OK) == 0; }));
                oldPid = old->pid();
            }

            m.addSipAccount(accountOf(c.to, n).get());
            EXPECT_TRUE(m.exists(c.to));
            EXPECT_FALSE(m.exists(c.from));
            EXPECT_EQ(nullptr, m.findRecord(c.from));
            EXPECT_EQ((std::vector<std::string>{c.to}), rowsOf(n));
            EXPECT_TRUE(logs.contains("SIP account of device " + c.from + " moved to device " + c.to));
            // Never two agents on one account: the old one is gone and reaped.
            if (old) {
                EXPECT_FALSE(old->running());
                EXPECT_NE(0, kill(oldPid, 0));
            }
            if (c.toServed) {
                EXPECT_TRUE(rowsOf(own).empty());
                // Its agent runs the moved account now.
                const std::string file = runFile(m.getPort(c.to));
                EXPECT_TRUE(waitUntil([&] { return readFile(file).find(accountText) != std::string::npos; }));
            }
            m.stop();
        }
        // The next run on the same file.
        SipClientManager next(t);
        next.setDeviceCheck(check);
        next.start(agent_);
        EXPECT_FALSE(next.exists(c.from));
        ASSERT_TRUE(next.exists(c.to));
        const int port = next.getPort(c.to);
        ASSERT_TRUE(waitUntil([&] { return access(runFile(port).c_str(), F_OK) == 0; }));
        EXPECT_NE(std::string::npos, readFile(runFile(port)).find(accountText));

        // The ordinary change of one id's own account number still just changes it.
        next.addSipAccount(accountOf(c.to, changed).get());
        EXPECT_TRUE(rowsOf(n).empty());
        EXPECT_EQ((std::vector<std::string>{c.to}), rowsOf(changed));
        EXPECT_TRUE(next.exists(c.to));
        next.stop();
    };
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].name);
        run(cases[i], 100 + i, 200 + i, 300 + i);
    }
}

// A "sipConfig" that comes before the agents start (the gateway reads the stored accounts before its
// local configuration port opens and starts the agents later) is weighed against the stored accounts as
// any later one is: a number stored under another id moves, so one agent and one row hold it, also at the
// next start; one for the id that holds it just changes it.
TEST_F(SipManagerTest, ASipConfigBeforeTheStartMovesAStoredNumberAsALaterOneDoes) {
    auto all = [](const std::string&) { return true; };
    struct Case {
        const char* name;
        bool readFirst;  // as the gateway does: read, then the port opens, then start
        std::string to;  // the id the "sipConfig" names
    };
    const Case cases[] = {
        {"between the read and the start", true, "door-new"},
        {"before anything is read", false, "door-new"},
        {"for the id that holds it", true, "door-old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zvmg::SipDeviceTableDao dao;
        for (auto& r : dao.selectAll()) dao.deleteRecord(r->getDevId());
        removeRunFiles();
        {
            // The last run stored the account under door-old.
            SipClientManager last(fast());
            last.setDeviceCheck(all);
            last.addSipAccount(accountOf("door-old", 1).get());
        }
        ASSERT_EQ((std::vector<std::string>{"door-old"}), rowsOf(1));
        testutil::LogCapture logs;
        SipClientManager m(fast());
        m.setDeviceCheck(all);
        if (c.readFirst) {
            ASSERT_EQ(0, m.loadFromDb());
        }
        auto config = accountOf(c.to, 1);
        config->setBodyString("sipDomain", "y.test");
        m.addSipAccount(config.get());
        m.start(agent_);
        ASSERT_TRUE(m.exists(c.to));
        const int port = m.getPort(c.to);
        ASSERT_TRUE(waitUntil([&] { return access(runFile(port).c_str(), F_OK) == 0; }));
        EXPECT_NE(std::string::npos, readFile(runFile(port)).find(c.to + "|3001|-|y.test|"));
        std::this_thread::sleep_for(300ms);  // watch passes that would start any other agent
        EXPECT_EQ(1, agentsStartedFor(1));
        EXPECT_EQ((std::vector<std::string>{c.to}), rowsOf(1));
        if (c.to != "door-old") {
            EXPECT_FALSE(m.exists("door-old"));
            EXPECT_EQ(nullptr, m.findRecord("door-old"));
            EXPECT_TRUE(logs.contains("SIP account of device door-old moved to device door-new"));
        }
        m.stop();

        // The next run serves what the command said, and only that.
        removeRunFiles();
        SipClientManager next(fast());
        next.setDeviceCheck(all);
        next.start(agent_);
        ASSERT_TRUE(next.exists(c.to));
        EXPECT_EQ(c.to == "door-old", next.exists("door-old"));
        const int nextPort = next.getPort(c.to);
        ASSERT_TRUE(waitUntil([&] { return access(runFile(nextPort).c_str(), F_OK) == 0; }));
        EXPECT_NE(std::string::npos, readFile(runFile(nextPort)).find(c.to + "|3001|-|y.test|"));
        EXPECT_EQ(1, agentsStartedFor(1));
        next.stop();
    }
}

// A row that no account here holds (here one without a device id, as another program may leave it) keeps
// its number: a "sipConfig" naming that number cannot write its row and makes no agent, so the number
// never runs twice; another number is stored and served as ever.
TEST_F(SipManagerTest, ANumberHeldByAStrayRowMakesNoAgent) {
    zvmg::SipDeviceTableDao dao;
    zvmg::SipDeviceTablePo stray;
    stray.setSipAccount("3001");
    ASSERT_EQ(0, dao.insertRecord(&stray));
    testutil::LogCapture logs;
    SipClientManager m(fast());
    m.setDeviceCheck([](const std::string&) { return true; });
    m.start(agent_);
    m.addSipAccount(accountOf("talk1", 1).get());
    EXPECT_FALSE(m.exists("talk1"));
    EXPECT_EQ(nullptr, m.findRecord("talk1"));
    EXPECT_TRUE(
        logs.contains("sipConfig for talk1 refused: another row of tb_sip_device holds its account number"));
    EXPECT_EQ((std::vector<std::string>{""}), rowsOf(1));

    m.addSipAccount(accountOf("talk1", 2).get());
    ASSERT_TRUE(m.exists("talk1"));
    const int port = m.getPort("talk1");
    EXPECT_TRUE(waitUntil([&] { return access(runFile(port).c_str(), F_OK) == 0; }));
    EXPECT_EQ((std::vector<std::string>{"talk1"}), rowsOf(2));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(0, agentsStartedFor(1));
    m.stop();
}

// The database takes no writes while a "sipConfig" moves a number (another program holds its write lock,
// as the table browser's open transaction does): the holder's agent ends and its row cannot go, the new
// row cannot be stored, and the named device runs the account until the gateway stops, as any account
// that could not be stored does. Never no agent for both; the next start serves the holder's row alone.
TEST_F(SipManagerTest, AMoveWhoseRowsCannotBeWrittenKeepsTheAccountServed) {
    SipClientManager m(fast());
    m.setDeviceCheck([](const std::string&) { return true; });
    m.start(agent_);
    m.addSipAccount(accountOf("door-old", 1).get());
    std::shared_ptr<zvmg::SipClient> old = m.findClient("door-old");
    ASSERT_TRUE(old);
    testutil::RawSqlite other(dir_.file("gwstore.db"));
    ASSERT_TRUE(other.ok());
    ASSERT_EQ(SQLITE_OK, other.exec("BEGIN IMMEDIATE"));
    testutil::LogCapture logs;
    m.addSipAccount(accountOf("door-new", 1).get());
    EXPECT_FALSE(m.exists("door-old"));
    ASSERT_TRUE(m.exists("door-new"));
    EXPECT_TRUE(
        logs.contains("SIP account of device door-new could not be stored; it runs until the gateway stops"));
    const int port = m.getPort("door-new");
    EXPECT_TRUE(waitUntil([&] { return access(runFile(port).c_str(), F_OK) == 0; }));
    EXPECT_FALSE(old->running());  // one agent on the number, the moved one
    ASSERT_EQ(SQLITE_OK, other.exec("ROLLBACK"));
    EXPECT_EQ((std::vector<std::string>{"door-old"}), rowsOf(1));
    m.stop();
}

// The stored accounts cannot be read for a while (gwstore.db is no regular file): the read says so, for
// the gateway's start to try again; no "sipConfig" is taken blind meanwhile. Once the file is back, the
// watch thread reads them, the stored account is served, and a "sipConfig" moves it as ever.
TEST_F(SipManagerTest, UnreadableAccountsAreReadAgainAndNoSipConfigIsTakenBlind) {
    {
        SipClientManager last(fast());
        last.setDeviceCheck([](const std::string&) { return true; });
        last.addSipAccount(accountOf("door-old", 1).get());
    }
    const std::string db = dir_.file("gwstore.db");
    ASSERT_EQ(0, std::rename(db.c_str(), (db + ".away").c_str()));
    ASSERT_EQ(0, mkfifo(db.c_str(), 0600));
    testutil::LogCapture logs;
    SipClientManager m(fast());
    m.setDeviceCheck([](const std::string&) { return true; });
    EXPECT_NE(0, m.loadFromDb());
    m.addSipAccount(accountOf("door-new", 1).get());
    EXPECT_FALSE(m.exists("door-new"));
    EXPECT_TRUE(logs.contains("sipConfig for door-new refused: the stored SIP accounts cannot be read"));
    m.start(agent_);
    EXPECT_TRUE(logs.contains("stored SIP accounts cannot be read now"));
    EXPECT_FALSE(m.exists("door-old"));

    ASSERT_EQ(0, unlink(db.c_str()));
    ASSERT_EQ(0, std::rename((db + ".away").c_str(), db.c_str()));
    ASSERT_TRUE(waitUntil([&] { return m.exists("door-old"); }));
    const int port = m.getPort("door-old");
    ASSERT_TRUE(waitUntil([&] { return access(runFile(port).c_str(), F_OK) == 0; }));
    m.addSipAccount(accountOf("door-new", 1).get());
    EXPECT_TRUE(m.exists("door-new"));
    EXPECT_FALSE(m.exists("door-old"));
    EXPECT_EQ((std::vector<std::string>{"door-new"}), rowsOf(1));
    m.stop();
}

}  // namespace
