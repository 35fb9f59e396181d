/*
 * Tests ParamManager, the singleton that holds the server parameters, together with ParamTableDao,
 * which keeps them in tb_param. setServerParams merges the body of a "register" message into the
 * in-memory record and writes the single stored row. getParams returns a record only once a node
 * id is known. loadParams refills a reset record from the table, which restart() uses to stand for
 * a new process start. Other tests check that node ids are refused, that several stored rows
 * merge, that concurrent readers see whole records, and that setProject checks a project number
 * before keeping it and writing it to cfg.ini.
 */
#include "core/database/param_manager.h"

#include <atomic>
#include <thread>

#include "db_fixture.h"
#include "fixtures/log_capture.h"
#include "platform/ini.h"

namespace {

using zvmg::JsonObject;
using zvmg::ParamManager;
using zvmg::ParamTableDao;
using zvmg::ParamTablePo;

class ParamManagerTest : public dbtest::GatewayDbTest {
  protected:
    // createTables gives each test an empty tb_param, and the base SetUp has already reset the
    // record.
    void SetUp() override {
        GatewayDbTest::SetUp();
        createTables();
    }
    ParamManager& pm() { return ParamManager::getInstance(); }
    // The rows as the table browser sees them: node_id, signal_server_ip, signal_server_port,
    // turn_server_pwd.
    std::vector<std::vector<std::string>> stored() {
        // Reads through a separate connection, so the check covers the file's contents and not the
        // manager's memory.
        testutil::RawSqlite raw(dbPath());
        return raw.rows(
            "SELECT node_id, signal_server_ip, signal_server_port, turn_server_pwd FROM tb_param");
    }
    // The process starting again: an empty record filled from the table.
    void restart() {
        // resetForTest empties the in-memory record first, so whatever getParams returns
        // afterwards came from the table.
        pm().resetForTest();
        ASSERT_EQ(pm().loadParams(), 0);
    }
};

std::unique_ptr<JsonObject> message(const std::vector<std::pair<std::string, std::string>>& strings,
                                    const std::vector<std::pair<std::string, int>>& ints = {}) {
    // The head carries "cmd"="register". Only the listed keys are put in the body, so every other
    // field is absent rather than empty.
    auto m = std::make_unique<JsonObject>();
    m->setHeadString("cmd", "register");
    for (const auto& [k, v] : strings) m->setBodyString(k, v);
    for (const auto& [k, v] : ints) m->setBodyInt(k, v);
    return m;
}

std::unique_ptr<JsonObject> fullMessage(const std::string& nodeId) {
    // The TURN password holds a quote to check escaping on both the write and the reload.
    return message({{"nodeId", nodeId},
                    {"signalServerIP", "198.51.100.1"},
                    {"peerServerIP", "198.51.100.2"},
                    {"stunServerAddr", "stun:3478"},
                    {"turnServerAddr", "turn:3478"},
                    {"turnServerUser", "user"},
                    {"turnServerPassword", "pw'1"}},
                   {{"signalServerPort", 7000}, {"peerServerPort", 7001}});
}

TEST_F(ParamManagerTest, EmptyTableThenTheFirstNodeIdInserts) {
    // An empty table is not an error: loadParams returns 0 and there is still no record.
    ASSERT_EQ(pm().loadParams(), 0);
    EXPECT_FALSE(pm().getParams());
    EXPECT_EQ(pm().setServerParams(nullptr), -1);

    ASSERT_EQ(pm().setServerParams(fullMessage("N1").get()), 0);
    auto p = pm().getParams();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->getNodeId(), "N1");
    // "MG" is set although the message carries no node type.
    EXPECT_EQ(p->getNodeType(), "MG");
    EXPECT_EQ(p->getSignalServerIp(), "198.51.100.1");
    EXPECT_EQ(p->getSignalServerPort(), 7000);
    EXPECT_EQ(p->getPeerServerIp(), "198.51.100.2");
    EXPECT_EQ(p->getPeerServerPort(), 7001);
    EXPECT_EQ(p->getStunServerAddr(), "stun:3478");
    EXPECT_EQ(p->getTurnServerAddr(), "turn:3478");
    EXPECT_EQ(p->getTurnServerUser(), "user");
    EXPECT_EQ(p->getTurnServerPwd(), "pw'1");
    // The port reads back as the text "7000" through the raw connection.
    EXPECT_EQ(stored(), (std::vector<std::vector<std::string>>{{"N1", "198.51.100.1", "7000", "pw'1"}}));

    restart();
    p = pm().getParams();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->getNodeId(), "N1");
    EXPECT_EQ(p->getTurnServerPwd(), "pw'1");
    EXPECT_EQ(p->getPeerServerPort(), 7001);
}

TEST_F(ParamManagerTest, NoNodeIdKeepsTheValuesButAnswersNone) {
    ASSERT_EQ(pm().loadParams(), 0);
    // Without a node id the values are still stored, in a row whose node_id is empty, but
    // getParams keeps answering nothing.
    ASSERT_EQ(pm().setServerParams(
                  message({{"signalServerIP", "198.51.100.9"}}, {{"signalServerPort", 7100}}).get()),
              0);
    EXPECT_FALSE(pm().getParams());
    EXPECT_EQ(stored(), (std::vector<std::vector<std::string>>{{"", "198.51.100.9", "7100", ""}}));

    // The id arrives later: the values kept so far go with it, still in the one row.
    ASSERT_EQ(pm().setServerParams(message({{"nodeId", "N1"}}).get()), 0);
    auto p = pm().getParams();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->getSignalServerIp(), "198.51.100.9");
    EXPECT_EQ(p->getSignalServerPort(), 7100);
    // Still one row, so adding the id updated the row already kept instead of inserting a second
    // one.
    EXPECT_EQ(stored(), (std::vector<std::vector<std::string>>{{"N1", "198.51.100.9", "7100", ""}}));
}

TEST_F(ParamManagerTest, AbsentEmptyOrMistypedValuesChangeNothing) {
    ASSERT_EQ(pm().setServerParams(fullMessage("N1").get()), 0);
    // The port as JSON text reads as 0; an empty TURN password keeps the stored one.
    auto m = zvmg::JsonObjectParser::parse(
        R"({"cmd":"register","body":[{"nodeId":"N1","signalServerPort":"7999","turnServerPassword":"",)"
        R"("stunServerAddr":"stun:9"}]})");
    ASSERT_TRUE(m);
    ASSERT_EQ(pm().setServerParams(m.get()), 0);
    auto p = pm().getParams();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->getSignalServerPort(), 7000);
    EXPECT_EQ(p->getTurnServerPwd(), "pw'1");
    EXPECT_EQ(p->getStunServerAddr(), "stun:9");
    EXPECT_EQ(p->getTurnServerUser(), "user");

    // The same values after a reload show the merge was written to the table and not only kept in
    // memory.
    restart();
    p = pm().getParams();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->getSignalServerPort(), 7000);
    EXPECT_EQ(p->getTurnServerPwd(), "pw'1");
    EXPECT_EQ(p->getStunServerAddr(), "stun:9");
}

TEST_F(ParamManagerTest, AChangedNodeIdSurvivesAReload) {
    ASSERT_EQ(pm().setServerParams(fullMessage("N1").get()), 0);
    ASSERT_EQ(pm().setServerParams(message({{"nodeId", "N2"}, {"signalServerIP", "203.0.113.5"}}).get()), 0);
    // The row's key itself changed from N1 to N2. There is still a single row, and the values not
    // in the second message stay.
    EXPECT_EQ(stored(), (std::vector<std::vector<std::string>>{{"N2", "203.0.113.5", "7000", "pw'1"}}));
    restart();
    auto p = pm().getParams();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->getNodeId(), "N2");
    EXPECT_EQ(p->getSignalServerIp(), "203.0.113.5");
    EXPECT_EQ(p->getTurnServerUser(), "user");
}

// The cloud's "register" answer reaches the record directly: a node id the table cannot hold (a control
// character such as NUL, or more than 64 bytes) is refused whole, and the stored row keeps its values.
TEST_F(ParamManagerTest, UnusableNodeIdsAreRefused) {
    ASSERT_EQ(pm().setServerParams(fullMessage("N1").get()), 0);
    for (const std::string& id :
         {std::string("N\0evil", 6), std::string("N\n2"), std::string("N\x1b"), std::string(65, 'n')}) {
        // -3 refuses the whole message, so the signalServerIP sent with the bad id is not applied
        // either, as the stored row below shows.
        EXPECT_EQ(pm().setServerParams(message({{"nodeId", id}, {"signalServerIP", "203.0.113.9"}}).get()),
                  -3);
    }
    // 64 bytes is still accepted, so the limit is inclusive.
    EXPECT_EQ(pm().setServerParams(message({{"nodeId", std::string(64, 'n')}}).get()), 0);
    EXPECT_EQ(
        stored(),
        (std::vector<std::vector<std::string>>{{std::string(64, 'n'), "198.51.100.1", "7000", "pw'1"}}));
}

TEST_F(ParamManagerTest, TwoRowsEndWithTheLastOne) {
    testutil::RawSqlite raw(dbPath());
    // Row A alone sets zvds_comm_port and account_id. Row B leaves them NULL and gives
    // signal_server_port as empty text.
    ASSERT_EQ(raw.exec("INSERT INTO tb_param(node_id, signal_server_ip, signal_server_port, zvds_comm_port, "
                       "account_id) VALUES('A', 'ip-a', 7000, 5, 'acc-a')"),
              SQLITE_OK);
    ASSERT_EQ(
        raw.exec(
            "INSERT INTO tb_param(node_id, signal_server_ip, signal_server_port) VALUES('B', 'ip-b', '')"),
        SQLITE_OK);
    // The rows are applied in turn, so text columns end with B's values while integer columns skip
    // an empty or NULL value.
    ASSERT_EQ(pm().loadParams(), 0);
    auto p = pm().getParams();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->getNodeId(), "B");
    EXPECT_EQ(p->getSignalServerIp(), "ip-b");
    EXPECT_EQ(p->getSignalServerPort(), 7000);  // empty text keeps the earlier row's value
    EXPECT_EQ(p->getZvdsCommPort(), 5);         // NULL likewise
    EXPECT_EQ(p->getAccountId(), "");           // a text column always takes the last row's
}

TEST_F(ParamManagerTest, TableAccessObjectOnItsOwn) {
    ParamTableDao dao;
    ParamTablePo out;
    // An empty table answers -1 ("no row"), the same code as a null pointer.
    EXPECT_EQ(dao.selectRecord(&out), -1);
    EXPECT_EQ(dao.selectRecord(nullptr), -1);
    EXPECT_EQ(dao.insertRecord(nullptr), -1);
    EXPECT_EQ(dao.updateRecord(nullptr), -1);
    ParamTablePo r;
    r.setNodeId("N'1");
    r.setAccountId("acc");
    r.setZvdsCommPort(9);
    ASSERT_EQ(dao.insertRecord(&r), 0);
    // node_id is the key, so the same record cannot be inserted twice.
    EXPECT_EQ(dao.insertRecord(&r), -1);  // the key is taken
    r.setTurnServerPwd("x'y");
    ASSERT_EQ(dao.updateRecord(&r), 0);
    ASSERT_EQ(dao.selectRecord(&out), 0);
    EXPECT_EQ(out.getNodeId(), "N'1");
    EXPECT_EQ(out.getTurnServerPwd(), "x'y");
    EXPECT_EQ(out.getZvdsCommPort(), 9);
    EXPECT_EQ(out.getAccountId(), "acc");

    // A file that cannot be used is "could not read", never "no row".
    platform::setProgramDir(dir_.file("missing"));
    // -2 keeps "could not read" apart from the -1 for an empty table.
    EXPECT_EQ(ParamTableDao().selectRecord(&out), -2);
    testutil::LogCapture log;
    // loadParams passes the -2 on, and logs the failure without the empty-table message.
    EXPECT_EQ(pm().loadParams(), -2);
    EXPECT_FALSE(log.contains("no server parameters stored"));
    EXPECT_EQ(log.levelOf("server parameters could not be read"), 40000);
    EXPECT_EQ(ParamTableDao().insertRecord(&r), -1);
}

TEST_F(ParamManagerTest, ReadersNeverSeeAHalfChangedRecord) {
    ASSERT_EQ(pm().setServerParams(
                  message({{"nodeId", "N"}, {"signalServerIP", "ip-1"}}, {{"signalServerPort", 1}}).get()),
              0);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    // Any null record, or one whose IP and port come from different writes, counts as torn.
    // setServerParams must therefore replace the whole record at once.
    std::thread reader([&] {
        while (!done) {
            auto p = pm().getParams();
            if (!p || p->getSignalServerIp() != "ip-" + std::to_string(p->getSignalServerPort())) ++torn;
        }
    });
    for (int i = 0; i < 200; ++i) {
        // Alternates between port 1 with "ip-1" and port 2 with "ip-2" (i=0 gives 1, i=1 gives 2),
        // so every whole record satisfies the reader's check.
        int port = 1 + i % 2;
        pm().setServerParams(message({{"nodeId", "N"}, {"signalServerIP", "ip-" + std::to_string(port)}},
                                     {{"signalServerPort", port}})
                                 .get());
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    // All 200 writes landed in the one row.
    EXPECT_EQ(stored().size(), 1u);
}

// Sends "projectConfig" messages to setProject. The number is written to cfg.ini in the test's
// program directory.
class ProjectTest : public ParamManagerTest {
  protected:
    std::string ini() const { return dir_.file("cfg.ini"); }
    int setProject(const std::string& no) {
        auto m = std::make_unique<JsonObject>();
        m->setHeadString("cmd", "projectConfig");
        m->setBodyString("projectNo", no);
        return pm().setProject(m.get());
    }
};

TEST_F(ProjectTest, ANewNumberIsKeptAndWritten) {
    // A null message and an empty number give -1, which is separate from the -2 for a number that
    // is refused.
    EXPECT_EQ(pm().setProject(nullptr), -1);
    EXPECT_EQ(setProject(""), -1);
    ASSERT_EQ(setProject("P-1.x_2"), 0);
    EXPECT_EQ(zvmg::projectNo(), "P-1.x_2");
    EXPECT_EQ(platform::ini::getString(ini(), "oss_info", "oss_project_no", ""), "P-1.x_2");

    // The same number again writes nothing.
    testutil::writeFile(ini(), "[oss_info]\r\noss_project_no = P-1.x_2\r\n; hand-edited\r\n", 0600);
    // The file keeps its CRLF line ends, spacing and comment byte for byte, so an unchanged number
    // is not written again.
    ASSERT_EQ(setProject("P-1.x_2"), 0);
    EXPECT_EQ(testutil::readFile(ini()), "[oss_info]\r\noss_project_no = P-1.x_2\r\n; hand-edited\r\n");

    ASSERT_EQ(setProject("P2"), 0);
    EXPECT_EQ(zvmg::projectNo(), "P2");
    EXPECT_EQ(platform::ini::getString(ini(), "oss_info", "oss_project_no", ""), "P2");
}

TEST_F(ProjectTest, UnacceptableNumbersAreRefusedAndNothingIsWritten) {
    ASSERT_EQ(setProject("P1"), 0);
    const std::string before = testutil::readFile(ini());
    const std::string refused[] = {
        "..", ".", "../etc", "a/b", "a\\b", "a b", "x\ny", "é", std::string(65, 'a'), std::string("a\0b", 3)};
    for (const std::string& no : refused) {
        // Each refused number gives -2 and leaves both the kept number and the file as they were.
        EXPECT_EQ(setProject(no), -2) << no;
        EXPECT_EQ(zvmg::projectNo(), "P1") << no;
        EXPECT_EQ(testutil::readFile(ini()), before) << no;
    }
    EXPECT_EQ(setProject(std::string(64, 'a')), 0);
    // Leading dots are allowed as long as there is another character, so only the names "." and
    // ".." themselves are refused among dot names.
    EXPECT_TRUE(zvmg::isValidProjectNo("..a"));
}

}  // namespace
