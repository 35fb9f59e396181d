/*
 * Tests the GatewayDb singleton, which decides whether gwstore.db in the current program directory
 * is set up, creates its tables and reports missing ones, along with the helpers that turn stored
 * text into integers. Each test picks the file by switching the program directory. The cases cover
 * a missing file, an empty file, a file with data, a file with foreign tables and a file that
 * cannot be used. The creation constants are compared with the SQL text SQLite keeps for each
 * table.
 */
#include "core/database/gateway_db.h"

#include <sys/stat.h>

#include "db_fixture.h"
#include "fixtures/log_capture.h"

namespace {

using dbtest::GatewayDbTest;
using zvmg::GatewayDb;

// The order in which the tables are created, which is also the order raw.tables() is expected to
// list them.
const std::vector<std::string> kTables = {"tb_param", "tb_device", "tb_channel", "tb_sip_device"};

TEST_F(GatewayDbTest, MissingOrEmptyFileGetsTheFourTablesInOrder) {
    // One pass with no file and one with a zero-byte file, each in its own subdirectory so the
    // first pass leaves nothing for the second.
    for (bool emptyFileFirst : {false, true}) {
        const std::string dir = dir_.file(emptyFileFirst ? "empty" : "missing");
        ASSERT_TRUE(platform::makeDirs(dir));
        platform::setProgramDir(dir);
        const std::string path = dir + "/gwstore.db";
        if (emptyFileFirst) testutil::writeFile(path, "", 0600);
        ASSERT_FALSE(GatewayDb::getInstance().hasTables());
        GatewayDb::getInstance().initDatabase();

        testutil::RawSqlite raw(path);
        ASSERT_TRUE(raw.ok());
        EXPECT_EQ(raw.tables(), kTables);
        // Each statement ran as written (SQLite keeps its text without the final ";").
        const char* statements[] = {zvmg::kCreateTbParam, zvmg::kCreateTbDevice, zvmg::kCreateTbChannel,
                                    zvmg::kCreateTbSipDevice};
        for (std::size_t i = 0; i < kTables.size(); ++i) {
            // The comparison holds only if each creation constant ends in exactly one ";" with
            // nothing after it.
            EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name = '" + kTables[i] + "'") + ";",
                      statements[i]);
            EXPECT_EQ(raw.value("SELECT count(*) FROM " + kTables[i]), "0");
        }
        EXPECT_EQ(raw.value("PRAGMA foreign_keys"), "0");
        EXPECT_TRUE(GatewayDb::getInstance().hasTables());
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // In the pass with no file, initDatabase makes the file, so this checks the mode it
        // creates with.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(GatewayDbTest, ExistingFileWithRowsIsLeftUnchanged) {
    createTables();
    testutil::RawSqlite raw(dbPath());
    ASSERT_EQ(raw.exec("INSERT INTO tb_param(node_id, signal_server_port) VALUES('N1', 7000)"), SQLITE_OK);
    ASSERT_EQ(raw.exec("INSERT INTO tb_device(dev_id, dev_type) VALUES('cam', 'IPC')"), SQLITE_OK);
    ASSERT_EQ(raw.exec("INSERT INTO tb_sip_device(sip_account, dev_id) VALUES('1001', 'talk')"), SQLITE_OK);
    // Concatenates the rows of all four tables in kTables order, so any row that is added, lost or
    // changed alters the result.
    auto snapshot = [&] {
        std::vector<std::vector<std::string>> all;
        for (const auto& t : kTables)
            for (auto& r : raw.rows("SELECT * FROM " + t)) all.push_back(r);
        return all;
    };
    auto before = snapshot();

    EXPECT_TRUE(GatewayDb::getInstance().hasTables());
    // Even when creation runs again (the count could not be read), the existing tables fail and stay.
    GatewayDb::getInstance().initDatabase();
    EXPECT_EQ(raw.tables(), kTables);
    EXPECT_EQ(snapshot(), before);
}

// A file with only a foreign table still counts as set up, so hasTables looks for any table, not
// the four.
TEST_F(GatewayDbTest, AFileWithAnyTableCountsAsSetUp) {
    testutil::writeFile(dbPath(), "", 0600);
    {
        testutil::RawSqlite raw(dbPath());
        ASSERT_EQ(raw.exec("CREATE TABLE other(x)"), SQLITE_OK);
    }
    EXPECT_TRUE(GatewayDb::getInstance().hasTables());
}

// A file with tables says which gateway tables it lacks, one ERROR each, matching names as SQLite does
// (without regard to case), and adds none; a file with all four says nothing.
TEST_F(GatewayDbTest, MissingTablesAreNamedAndNotAdded) {
    testutil::writeFile(dbPath(), "", 0600);
    testutil::RawSqlite raw(dbPath());
    // TB_Param differs from tb_param only in case, so it is counted as present. The unrelated
    // table is ignored.
    ASSERT_EQ(
        raw.exec("CREATE TABLE TB_Param(node_id); CREATE TABLE tb_device(dev_id); CREATE TABLE other(x)"),
        SQLITE_OK);
    const std::vector<std::string> before = raw.tables();
    {
        testutil::LogCapture log;
        // Returns 0 even though two tables are missing. The log lines are the only report.
        EXPECT_EQ(GatewayDb::getInstance().reportMissingTables(), 0);
        EXPECT_EQ(log.count(" has no table "), 2);
        for (const char* t : {"tb_channel", "tb_sip_device"}) {
            EXPECT_EQ(log.count(dbPath() + " has no table " + t + "; it is not added"), 1) << t;
            EXPECT_EQ(log.levelOf(dbPath() + " has no table " + t), log4cplus::ERROR_LOG_LEVEL);
        }
    }
    EXPECT_EQ(raw.tables(), before);
    // Both constants end in ";", so joining them gives two statements in one exec.
    ASSERT_EQ(raw.exec(std::string(zvmg::kCreateTbChannel) + zvmg::kCreateTbSipDevice), SQLITE_OK);
    testutil::LogCapture log;
    EXPECT_EQ(GatewayDb::getInstance().reportMissingTables(), 0);
    EXPECT_EQ(log.count(" has no table "), 0);
}

TEST_F(GatewayDbTest, UnusableFileAnswersNoTablesAndCreatesNothing) {
    platform::setProgramDir(dir_.file("missing"));
    EXPECT_FALSE(GatewayDb::getInstance().hasTables());
    GatewayDb::getInstance().initDatabase();
    // The missing directory is not created, so initDatabase makes nothing it cannot open.
    EXPECT_FALSE(testutil::exists(dir_.file("missing")));

    platform::setProgramDir(dir_.path());
    // 2048 bytes that are not a SQLite file. The check below shows initDatabase leaves them byte
    // for byte.
    testutil::writeFile(dbPath(), std::string(2048, 'x'));  // not a database
    EXPECT_FALSE(GatewayDb::getInstance().hasTables());
    GatewayDb::getInstance().initDatabase();
    EXPECT_EQ(testutil::readFile(dbPath()), std::string(2048, 'x'));
}

TEST(GatewayDbText, IntegersParseWithoutExceptions) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {{"", 0},       {"12", 12}, {"-3", -3},         {" 7", 7}, {"+5", 5},
                 {"12abc", 12}, {"abc", 0}, {"99999999999", 0}, {"-", 0},  {"2147483647", 2147483647},
                 {"0x10", 0}};
    // Leading spaces and a sign are accepted, and digits stop at the first other character
    // ("12abc" gives 12, "0x10" gives 0). Text with no digits or a value beyond int range gives 0
    // rather than a clamped number.
    for (const Case& c : cases) EXPECT_EQ(zvmg::parseDbInt(c.text), c.value) << c.text;

    database::Row row{{"a", "4"}, {"empty", ""}};
    // A missing column reads as empty text. dbInt returns its default for a missing or empty
    // column and otherwise parses as above.
    EXPECT_EQ(zvmg::dbText(row, "missing"), "");
    EXPECT_EQ(zvmg::dbInt(row, "a", 9), 4);
    EXPECT_EQ(zvmg::dbInt(row, "empty", 9), 9);
    EXPECT_EQ(zvmg::dbInt(row, "missing", 9), 9);
}

}  // namespace
