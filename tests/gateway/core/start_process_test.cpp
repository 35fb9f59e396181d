// The built ZvorMG program started against what an operator's machine can throw at it: a database file
// another writer holds locked, files that are not regular files, an unusable lock directory, and
// systemd's readiness socket.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/database/gateway_db.h"
#include "core/mqtt/zv_mqtt_client.h"
#include "fixtures/cloud_server.h"
#include "fixtures/gateway_program.h"
#include "fixtures/loopback_peers.h"
#include "fixtures/mqtt_broker.h"
#include "fixtures/raw_sqlite.h"
#include "platform/process.h"
#include "platform/service.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using fixtures::waitExit;

// A database file in the rollback-journal mode another program may leave it in, with the gateway's
// tables, its parameters and one camera.
void storeRows(const std::string& path, int serverPort) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    for (const char* sql :
         {zvmg::kCreateTbParam, zvmg::kCreateTbDevice, zvmg::kCreateTbChannel, zvmg::kCreateTbSipDevice})
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    const std::string rows =
        "INSERT INTO tb_param(node_id, node_type, signal_server_ip, signal_server_port) VALUES('node-b1', "
        "'MG', '127.0.0.1', " +
        std::to_string(serverPort) +
        ");"
        "INSERT INTO tb_device(dev_id, dev_type, dev_ip, dev_port, update_flag) VALUES('cam-b1', 'IPC', "
        "'127.0.0.1', 80, '');";
    ASSERT_EQ(sqlite3_exec(db, rows.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// Another writer holds an exclusive lock on gwstore.db while the gateway starts: every read fails busy
// (after the layer's 5 s wait). The gateway retries instead of taking the file as empty, and once the
// lock is gone it loads the parameters and the camera and logs in.
TEST(GatewayStart, BusyDatabaseIsWaitedOutNotTakenAsEmpty) {
    fixtures::GatewayProgram program;
    const testutil::TempDir& dir = program.dir();
    fixtures::CloudServer server;
    storeRows(dir.file("gwstore.db"), server.port());

    testutil::RawSqlite writer(dir.file("gwstore.db"));
    ASSERT_TRUE(writer.ok());
    ASSERT_EQ(writer.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    ASSERT_EQ(writer.exec("INSERT INTO tb_channel(channel_id) VALUES('held')"), SQLITE_OK);

    platform::Child gw = program.run();
    ASSERT_GT(gw.pid, 0);
    // The first attempt has failed; the lock goes away while the gateway waits to try again.
    bool failedOnce = testutil::waitFor([&] { return program.logHas("database table check failed"); }, 20s);
    EXPECT_EQ(writer.exec("COMMIT"), SQLITE_OK);
    bool registered = server.waitMessages(0, "register", 1, 30s);
    kill(gw.pid, SIGTERM);
    EXPECT_EQ(waitExit(gw, 20s), 0);

    std::string log = program.log();
    ASSERT_TRUE(failedOnce) << log;
    EXPECT_TRUE(registered) << log;
    EXPECT_EQ(log.find("no server parameters stored"), std::string::npos) << log;
    EXPECT_NE(log.find("server parameters loaded: node id \"node-b1\""), std::string::npos) << log;
    EXPECT_NE(log.find("camera cam-b1 is not yet synced"), std::string::npos) << log;
    EXPECT_NE(log.find("database table check succeeded at attempt"), std::string::npos) << log;
    // One line for the streak, however many attempts it took.
    EXPECT_EQ(log.find("database table check failed"), log.rfind("database table check failed"));
}

// cfg.ini, logcfg.properties and gwstore.db as FIFOs: none is opened for reading (a FIFO would block
// the start for good), the gateway says so, keeps trying for its database, and SIGTERM stops it there.
TEST(GatewayStart, NonRegularFilesNeverBlockAndStopIsHonouredDuringStart) {
    fixtures::GatewayProgram program;
    const testutil::TempDir& dir = program.dir();
    for (const char* name : {"cfg.ini", "logcfg.properties", "gwstore.db"})
        ASSERT_EQ(mkfifo(dir.file(name).c_str(), 0600), 0) << name;

    platform::Child gw = program.run();
    ASSERT_GT(gw.pid, 0);
    bool retrying = testutil::waitFor([&] { return program.logHas("database table check failed"); }, 10s);
    kill(gw.pid, SIGTERM);
    EXPECT_EQ(waitExit(gw, 10s), 0);

    std::string log = program.log();
    ASSERT_TRUE(retrying) << log;
    EXPECT_NE(log.find("cfg.ini is not a regular file"), std::string::npos) << log;
    EXPECT_NE(log.find("logcfg.properties is not a regular file"), std::string::npos) << log;
    EXPECT_NE(log.find("gwstore.db: not a regular file"), std::string::npos) << log;
    EXPECT_NE(log.find("stop requested during start"), std::string::npos) << log;
    EXPECT_NE(log.find("ZvorMG media gateway is shut down"), std::string::npos) << log;
    EXPECT_EQ(log.find("firewall rule"), std::string::npos);  // the later steps never ran
    struct stat st {};
    ASSERT_EQ(lstat(dir.file("cfg.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A lock directory that cannot be used is no "other instance": the program says why on stderr and
// exits non-zero. Another instance holding the lock is still a quiet exit 0.
TEST(GatewayStart, UnusableLockDirectoryFailsLoudly) {
    fixtures::GatewayProgram program;
    const testutil::TempDir& dir = program.dir();
    struct Case {
        std::string lockDir;
        const char* why;
    };
    testutil::writeFile(dir.file("plainfile"), "");
    ASSERT_EQ(mkdir(dir.file("fifolock").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(dir.file("fifolock/ZvorMediaGatewayProcMutex.lock").c_str(), 0600), 0);
    const Case cases[] = {{dir.file("missing/dir"), "No such file or directory"},
                          {dir.file("plainfile"), "Not a directory"},
                          {dir.file("fifolock"), "not a regular file"}};
    for (const Case& c : cases) {
        setenv("ZVMG_LOCK_DIR", c.lockDir.c_str(), 1);
        std::string out;
        platform::Child gw =
            platform::spawn({"/bin/sh", "-c", "exec \"$0\" 2>&1", program.exe()}, {.captureStdout = true});
        EXPECT_EQ(platform::waitChild(gw, &out), 1) << c.why;
        EXPECT_EQ(out, "ERROR cannot use the single-instance lock " + c.lockDir +
                           "/ZvorMediaGatewayProcMutex.lock: " + c.why + "; ZvorMG cannot run\n");
    }
    EXPECT_FALSE(testutil::exists(dir.file("log")));  // start never ran

    // Another instance holding the lock: a notice and exit 0, as before.
    setenv("ZVMG_LOCK_DIR", dir.file("lock").c_str(), 1);
    platform::InstanceLock held("ZvorMediaGatewayProcMutex");
    ASSERT_EQ(held.acquire(), 0);
    std::string out;
    platform::Child gw =
        platform::spawn({"/bin/sh", "-c", "exec \"$0\" 2>&1", program.exe()}, {.captureStdout = true});
    EXPECT_EQ(platform::waitChild(gw, &out), 0);
    EXPECT_EQ(out, "INFO  ZvorMG already runs (its single-instance lock is held); exiting\n");
}

// Built with libsystemd always (the unit says Type=notify): readiness and stopping reach the socket.
// The soft descriptor limit is raised to the hard one at start.
TEST(GatewayStart, ReportsReadinessAndRaisesTheDescriptorLimit) {
    fixtures::GatewayProgram program;
    const testutil::TempDir& dir = program.dir();
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir.file("notify");
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{10, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lower = saved;
    lower.rlim_cur = std::min<rlim_t>(256, saved.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    platform::Child gw = program.run();
    unsetenv("NOTIFY_SOCKET");
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_GT(gw.pid, 0);

    auto receive = [&] {
        char buf[256];
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    };
    EXPECT_EQ(receive(), "READY=1");
    ASSERT_TRUE(program.waitStarted());
    kill(gw.pid, SIGTERM);
    EXPECT_EQ(receive(), "STOPPING=1");
    EXPECT_EQ(waitExit(gw, 10s), 0);
    close(sock);

    std::string log = program.log();
    if (lower.rlim_cur != saved.rlim_max)
        EXPECT_NE(log.find("open file limit raised from " + std::to_string(lower.rlim_cur) +
                           " to the hard limit " + std::to_string(saved.rlim_max)),
                  std::string::npos)
            << log;
    else
        EXPECT_NE(log.find("open file limit " + std::to_string(saved.rlim_max)), std::string::npos) << log;
}

// A free UDP port a moment ago.
int spareUdpPort() {
    fixtures::UdpPeer spare;
    return spare.port();
}

// A read-only program folder whose gwstore.db links into a data folder (a package's layout), at a first
// start: the database is made where the link points and the gateway comes up with its port open.
TEST(GatewayStart, DatabaseLinkToAFileNotMadeYet) {
    fixtures::GatewayProgram program;
    const testutil::TempDir& dir = program.dir();
    std::filesystem::create_directories(dir.file("data"));
    std::filesystem::create_symlink("data/gwstore.db", dir.file("gwstore.db"));
    const int port = spareUdpPort();
    testutil::writeFile(dir.file("cfg.ini"),
                        "[local_config_port]\nlocal_config_port_udp=" + std::to_string(port) + "\n");

    platform::Child gw = program.run();
    ASSERT_GT(gw.pid, 0);
    const bool started = program.waitStarted();
    kill(gw.pid, SIGTERM);
    EXPECT_EQ(waitExit(gw, 10s), 0);
    const std::string log = program.log();
    ASSERT_TRUE(started) << log;
    EXPECT_NE(log.find("local configuration channel start success, UDP port " + std::to_string(port)),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("database table check failed"), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("gwstore.db")));
    struct stat st {};
    ASSERT_EQ(lstat(dir.file("data/gwstore.db").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    testutil::RawSqlite raw(dir.file("data/gwstore.db"));
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw.tables().size(), 4u);
}

// The link's folder is not there: the ERROR says so (never "busy"), the start waits, and goes on once
// the operator makes the folder.
TEST(GatewayStart, DatabaseThatCannotBeMadeSaysWhyAndIsWaitedFor) {
    fixtures::GatewayProgram program;
    const testutil::TempDir& dir = program.dir();
    std::filesystem::create_symlink("data/gwstore.db", dir.file("gwstore.db"));
    testutil::writeFile(dir.file("cfg.ini"), "[local_config_port]\nlocal_config_port_udp=0\n");

    platform::Child gw = program.run();
    ASSERT_GT(gw.pid, 0);
    const bool reported = testutil::waitFor(
        [&] { return program.logHas("database table check failed: the database file cannot be read"); }, 20s);
    std::filesystem::create_directories(dir.file("data"));
    const bool started = program.waitStarted();
    kill(gw.pid, SIGTERM);
    EXPECT_EQ(waitExit(gw, 10s), 0);
    const std::string log = program.log();
    ASSERT_TRUE(reported) << log;
    EXPECT_NE(
        log.find("cannot make database file " + dir.file("gwstore.db") + " at " +
                 dir.file("data/gwstore.db") + ", where its symbolic link points: No such file or directory"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("busy"), std::string::npos) << log;
    EXPECT_TRUE(started) << log;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("gwstore.db")));
    EXPECT_TRUE(
        std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.file("data/gwstore.db"))));
}

// The clean-up's closing line for `root`: its walk has ended.
std::string sweptLine(const std::string& root) {
    return "removal of left part files below " + root + " ended";
}

struct SweptRun {
    bool started = false;
    bool swept = false;
    int exit = -1;
    std::string log;
};

// Runs the program with the record root roots/r1 until it has started and the clean-up has ended below
// each of `roots` (folders of the program directory), then stops it.
SweptRun runUntilSwept(const fixtures::GatewayProgram& program, const std::vector<std::string>& roots) {
    const testutil::TempDir& dir = program.dir();
    testutil::writeFile(dir.file("cfg.ini"),
                        "[local_config_port]\nlocal_config_port_udp=0\n[file_path_info]\n"
                        "record_roots=" +
                            dir.file("roots/r1") + "\n");
    SweptRun run;
    platform::Child gw = program.run();
    if (gw.pid <= 0) return run;
    run.started = program.waitStarted();
    run.swept = testutil::waitFor(
        [&] {
            for (const std::string& root : roots)
                if (!program.logHas(sweptLine(dir.file(root)))) return false;
            return true;
        },
        60s);
    kill(gw.pid, SIGTERM);
    run.exit = waitExit(gw, 10s);
    run.log = program.log();
    return run;
}

// Part files a killed gateway left (a clip or snapshot cut off) go after the next start, below video/,
// pic/ and the record roots of cfg.ini, each with a log line, and so do the event folders that held
// nothing else below video/ and pic/. Files of other names, files behind links and a file a live writer
// holds stay.
TEST(GatewayStart, LeftPartFilesAreRemovedAtStart) {
    fixtures::GatewayProgram program;
    const testutil::TempDir& dir = program.dir();
    const std::string tag = "0123456789abcdef";
    const std::vector<std::string> ours = {
        "video/P1/2024-05-01/ev1/clip1.mp4." + tag + ".part",
        "video/P1/2024-05-01/ev2/clip2.mp4.fedcba9876543210.part",
        "pic/alarm/P1/2024-05-01/ev3/ev3_QK.jpeg." + tag + ".part",
        "roots/r1/site/a/given.mp4." + tag + ".part",
        "roots/r1/site/b/shot.jpeg." + tag + ".part",
    };
    const std::vector<std::string> kept = {
        "video/P1/2024-05-01/ev2/clip2.mp4",  // a finished clip beside its cut-off sibling
        "video/P1/2024-05-01/ev4/clip4.mp4.0123456789ABCDEF.part",  // not our digits
        "video/P1/2024-05-01/ev4/clip4.mp4.0123456789abcde.part",
        "video/P1/2024-05-01/ev4/clip4.mp4.0123456789abcdef0.part",
        "video/P1/2024-05-01/ev4/clip4.mp4.part",
        "video/P1/2024-05-01/ev4/clip4.mp4.0123456789abcdef.partial",
        "video/P1/2024-05-01/ev4/notes.txt." + tag + ".part",  // neither a clip nor a snapshot
        "video/P1/2024-05-01/ev4/." + tag + ".part",
        "pic/alarm/held.jpeg." + tag + ".part",   // another program still writes it
        "elsewhere/behind.mp4." + tag + ".part",  // reached only through a link below a root
        "prog-own.mp4." + tag + ".part",          // the program folder itself is no root here
        "roots/r1/site/a/kept.mp4",
    };
    for (const std::string& f : ours) {
        std::filesystem::create_directories(std::filesystem::path(dir.file(f)).parent_path());
        testutil::writeFile(dir.file(f), "cut off");
    }
    for (const std::string& f : kept) {
        std::filesystem::create_directories(std::filesystem::path(dir.file(f)).parent_path());
        testutil::writeFile(dir.file(f), "kept");
    }
    std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("video/P1/linked"));
    std::filesystem::create_symlink(dir.file("elsewhere/behind.mp4." + tag + ".part"),
                                    dir.file("pic/alarm/link.jpeg." + tag + ".part"));
    const int held = open(dir.file("pic/alarm/held.jpeg." + tag + ".part").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    const SweptRun run = runUntilSwept(program, {"video", "pic", "roots/r1"});
    close(held);
    const std::string& log = run.log;
    ASSERT_TRUE(run.started) << log;
    EXPECT_TRUE(run.swept) << log;
    EXPECT_EQ(run.exit, 0);
    for (const std::string& f : ours) {
        EXPECT_FALSE(testutil::exists(dir.file(f))) << f;
        EXPECT_NE(log.find("removed the part file " + dir.file(f)), std::string::npos) << f << "\n" << log;
    }
    for (const std::string& f : kept) EXPECT_EQ(testutil::readFile(dir.file(f)), "kept") << f;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("pic/alarm/link.jpeg." + tag + ".part")));
    // Emptied event folders go below video/ and pic/, up to the root; the roots and every folder that
    // holds anything stay; the operator's folders below a record root stay.
    EXPECT_FALSE(testutil::exists(dir.file("video/P1/2024-05-01/ev1")));
    EXPECT_FALSE(testutil::exists(dir.file("pic/alarm/P1")));
    EXPECT_TRUE(testutil::exists(dir.file("video/P1/2024-05-01/ev2")));
    EXPECT_TRUE(testutil::exists(dir.file("pic/alarm")));
    EXPECT_TRUE(testutil::exists(dir.file("roots/r1/site/b")));
    EXPECT_EQ(log.find("part file " + dir.file("video/P1/2024-05-01/ev4")), std::string::npos) << log;
    // Aside, once everything else has started.
    EXPECT_LT(log.find("management platform SDK is started"), log.find("removed the part file")) << log;
}

// Clips are kept for good (record roots are never uploaded), so video/ and a record root may hold tens of
// thousands: the start never walks them. Recording and the management client start before the clean-up
// looks at any of them, and the one part file a crash left goes a little later.
TEST(GatewayStart, ManyKeptClipsNeverHoldTheStart) {
    fixtures::GatewayProgram program;
    const testutil::TempDir& dir = program.dir();
    const std::string tag = "0123456789abcdef";
    constexpr int kEvents = 3000;
    for (int i = 0; i < kEvents; ++i) {
        const std::string ev = "ev" + std::to_string(i);
        for (const std::string& folder : {"video/P1/2024-05-01/" + ev, "roots/r1/site/" + ev}) {
            std::filesystem::create_directories(dir.file(folder));
            testutil::writeFile(dir.file(folder + "/clip.mp4"), "kept");
        }
    }
    const std::vector<std::string> left = {"video/P1/2024-05-01/ev1500/cut.mp4." + tag + ".part",
                                           "roots/r1/site/ev2999/cut.mp4." + tag + ".part"};
    for (const std::string& f : left) testutil::writeFile(dir.file(f), "cut off");

    const SweptRun run = runUntilSwept(program, {"video", "roots/r1"});
    const std::string& log = run.log;
    ASSERT_TRUE(run.started) << log;
    EXPECT_TRUE(run.swept) << log;
    EXPECT_EQ(run.exit, 0);
    const std::size_t firstRemoval = log.find("removed the part file");
    ASSERT_NE(firstRemoval, std::string::npos) << log;
    EXPECT_LT(log.find("video recording is started"), firstRemoval) << log;
    EXPECT_LT(log.find("management platform SDK is started"), firstRemoval) << log;
    for (const std::string& f : left) {
        EXPECT_FALSE(testutil::exists(dir.file(f))) << f;
        EXPECT_NE(log.find("removed the part file " + dir.file(f)), std::string::npos) << f;
    }
    EXPECT_NE(log.find(sweptLine(dir.file("video")) + ": 1 removed"), std::string::npos) << log;
    EXPECT_NE(log.find(sweptLine(dir.file("roots/r1")) + ": 1 removed"), std::string::npos) << log;
    for (const char* folder :
         {"video/P1/2024-05-01/ev1500", "roots/r1/site/ev2999", "video/P1/2024-05-01/ev0"})
        EXPECT_EQ(testutil::readFile(dir.file(std::string(folder) + "/clip.mp4")), "kept") << folder;
}

// ERROR lines of `log` up to `end` that name `table` as a word.
int errorLinesNaming(const std::string& log, std::size_t end, const std::string& table) {
    int n = 0;
    std::size_t at = 0;
    while (at < end) {
        std::size_t eol = log.find('\n', at);
        if (eol == std::string::npos) eol = log.size();
        const std::string line = log.substr(at, eol - at);
        at = eol + 1;
        if (line.find(" ERROR ") == std::string::npos) continue;
        for (std::size_t p = line.find(table); p != std::string::npos; p = line.find(table, p + 1)) {
            const std::size_t after = p + table.size();
            const bool word =
                (p == 0 || !(std::isalnum(static_cast<unsigned char>(line[p - 1])) || line[p - 1] == '_')) &&
                (after == line.size() ||
                 !(std::isalnum(static_cast<unsigned char>(line[after])) || line[after] == '_'));
            if (word) {
                ++n;
                break;
            }
        }
    }
    return n;
}

// A gwstore.db that holds tables but not every gateway table (another tool's file, an older
// installation's): the file is used as it is, the start goes on with a missing table read as empty and
// says once which table is missing, and the tables it has are still read. A "sipConfig" then makes no
// agent, since its account cannot be stored, and says why.
TEST(GatewayStart, AMissingGatewayTableIsNamedOnceNotAddedAndHoldsNothing) {
    const std::vector<std::string> gatewayTables = {"tb_param", "tb_device", "tb_channel", "tb_sip_device"};
    struct Case {
        const char* name;
        std::vector<const char*> tables;  // made in the file before the start
        std::string rows;
        std::vector<std::string> missing;
        bool sipConfig;
    };
    const Case cases[] = {
        {"without tb_sip_device",
         {zvmg::kCreateTbParam, zvmg::kCreateTbDevice, zvmg::kCreateTbChannel},
         "INSERT INTO tb_param(node_id, node_type) VALUES('node-m1', 'MG');"
         "INSERT INTO tb_device(dev_id, dev_type, plugin_name, update_flag) VALUES('door', 'VOIP', "
         "'ZVOR_LINUX_SDK', '');",
         {"tb_sip_device"},
         true},
        {"without tb_device",
         {zvmg::kCreateTbParam, zvmg::kCreateTbChannel, zvmg::kCreateTbSipDevice},
         "INSERT INTO tb_param(node_id, node_type) VALUES('node-m1', 'MG');",
         {"tb_device"},
         false},
        {"holding only another program's table",
         {"CREATE TABLE other_app(id INTEGER PRIMARY KEY, note TEXT);"},
         "INSERT INTO other_app(note) VALUES('theirs');",
         gatewayTables,
         false},
    };
    fixtures::MosquittoBroker broker;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::GatewayProgram program;
        const testutil::TempDir& dir = program.dir();
        std::vector<std::string> before;
        {
            testutil::RawSqlite db(dir.file("gwstore.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
            ASSERT_TRUE(db.ok());
            for (const char* sql : c.tables) ASSERT_EQ(db.exec(sql), SQLITE_OK) << sql;
            ASSERT_EQ(db.exec(c.rows), SQLITE_OK);
            before = db.tables();
        }
        const std::string agents = dir.file("agents");
        testutil::writeFile(dir.file("SipAgent"),
                            "#!/bin/sh\necho \"$$ $1\" >> " + agents + "\nexec sleep 60\n", 0755);
        const int port = spareUdpPort();
        testutil::writeFile(dir.file("cfg.ini"),
                            "[local_config_port]\nlocal_config_port_udp=" + std::to_string(port) +
                                "\n[local_signal_port]\nlocal_signal_port_udp=0\n"
                                "[oss_info]\noss_project_no=P7\n");
        fixtures::MqttPeer platform(broker.port(), "platform");
        ASSERT_TRUE(platform.subscribe("nm/up/#"));
        fixtures::UdpPeer client;

        setenv("ZVMG_MQTT_PORT", std::to_string(broker.port()).c_str(), 1);
        platform::Child gw = program.run();
        unsetenv("ZVMG_MQTT_PORT");
        ASSERT_GT(gw.pid, 0);
        // The local configuration port answers.
        std::string reply;
        const bool answered = testutil::waitFor(
            [&] {
                client.sendTo(port, R"({"cmd":"queryServerInfo","msgId":"q1"})");
                return client.receive(reply, 200);
            },
            15s);
        const bool started = program.waitStarted(0, 10s);
        // The management client runs: it asks the platform for its project.
        const bool managed = platform.waitTopic(zvmg::kTopicQueryProject, nullptr, 15s);
        bool refused = false;
        if (c.sipConfig) {
            client.sendTo(port, R"({"cmd":"sipConfig","msgId":"s","data":[{"deviceId":"door",)"
                                R"("sipAccount":"3001","sipClientPwd":"pw","sipDomain":"x.test"}]})");
            refused = testutil::waitFor(
                [&] {
                    return program.logHas(
                        "sipConfig for door refused: gwstore.db has no table tb_sip_device");
                },
                10s);
        }
        kill(gw.pid, SIGTERM);
        EXPECT_EQ(waitExit(gw, 10s), 0);

        const std::string log = program.log();
        ASSERT_TRUE(answered) << log;
        EXPECT_NE(reply.find(R"("resultCode":0)"), std::string::npos) << reply;
        ASSERT_TRUE(started) << log;
        EXPECT_TRUE(managed) << log;
        const std::size_t startEnd = log.find("firewall rule ZVMG_allow (out)");
        for (const std::string& table : gatewayTables) {
            const bool isMissing = std::find(c.missing.begin(), c.missing.end(), table) != c.missing.end();
            EXPECT_EQ(errorLinesNaming(log, startEnd, table), isMissing ? 1 : 0) << table << "\n" << log;
            if (isMissing) {
                EXPECT_NE(log.find("gwstore.db has no table " + table + "; it is not added"),
                          std::string::npos)
                    << log;
            }
        }
        EXPECT_EQ(log.find("cannot be read"), std::string::npos) << log;
        EXPECT_EQ(log.find("retrying until it succeeds"), std::string::npos) << log;
        if (std::find(before.begin(), before.end(), "tb_param") != before.end()) {
            EXPECT_NE(log.find("server parameters loaded: node id \"node-m1\""), std::string::npos) << log;
        }
        if (c.sipConfig) {
            EXPECT_TRUE(refused) << log;
            EXPECT_FALSE(testutil::exists(agents)) << testutil::readFile(agents);
        }
        testutil::RawSqlite raw(dir.file("gwstore.db"), SQLITE_OPEN_READONLY);
        ASSERT_TRUE(raw.ok());
        EXPECT_EQ(raw.tables(), before);
    }
}

}  // namespace
