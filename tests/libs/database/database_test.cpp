#include "database/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/log_capture.h"
#include "fixtures/proc_locks.h"
#include "fixtures/raw_sqlite.h"
#include "platform/process.h"
#include "test_util.h"

namespace {

using database::Params;
using database::Rows;

class DatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = database::createDatabase();
        ASSERT_TRUE(db_);
        ASSERT_EQ(db_->open(path().c_str()), 0);
        ASSERT_EQ(db_->execute("CREATE TABLE t(id varchar(64) PRIMARY KEY, name varchar(16), n INTEGER)"), 0);
    }
    std::string path() const { return dir_.file("store.db"); }

    testutil::TempDir dir_;
    std::unique_ptr<database::Database> db_;
};

unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

TEST(DatabaseOpen, CreatesTheFileOwnerOnlyAndAcceptsRepeatedOpens) {
    testutil::TempDir dir;
    std::string path = dir.file("new.db");
    auto db = database::createDatabase();
    ASSERT_EQ(db->open(path.c_str()), 0);
    EXPECT_EQ(modeOf(path), 0600u);
    ASSERT_EQ(db->execute("CREATE TABLE a(x)"), 0);
    ASSERT_EQ(db->execute("INSERT INTO a VALUES(1)"), 0);
    EXPECT_EQ(modeOf(path + "-wal"), 0600u);
    // Opening again keeps the connection; the rows are there.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(db->open(path.c_str()), 0);
    EXPECT_EQ(db->query("SELECT count(*) AS c FROM a").at(0).at("c"), "1");

    testutil::RawSqlite raw(path);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw.value("SELECT count(*) FROM a"), "1");
    EXPECT_EQ(raw.value("PRAGMA foreign_keys"), "0");
}

TEST(DatabaseOpen, RefusesWhatItCannotUse) {
    testutil::TempDir dir;
    auto db = database::createDatabase();
    EXPECT_EQ(db->open("relative.db"), -1);
    EXPECT_EQ(db->open(""), -1);
    EXPECT_EQ(db->open(nullptr), -1);
    EXPECT_EQ(db->open(dir.file("missing/dir/x.db").c_str()), -1);
    std::string junk = dir.file("junk.db");
    testutil::writeFile(junk, std::string(4096, 'j'));
    EXPECT_EQ(db->open(junk.c_str()), -1);
    // Not open: every call fails instead of touching some other file.
    EXPECT_EQ(db->execute("CREATE TABLE a(x)"), -1);
    EXPECT_TRUE(db->query("SELECT 1").empty());
    EXPECT_FALSE(testutil::exists("relative.db"));
}

// A database file that is a symbolic link to a file not made yet (a program folder linking into a data
// folder, at a first start): the file is made where the link points, mode 0600, the link stays, and
// SQLite keeps its write-ahead log beside the file.
TEST(DatabaseOpen, LinkToAFileNotMadeYetMakesItWhereItPoints) {
    testutil::TempDir dir;
    std::filesystem::create_directories(dir.file("data"));
    std::filesystem::create_directories(dir.file("prog"));
    struct LinkCase {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link, where it points
        std::string target;
    };
    const std::vector<LinkCase> cases = {
        {"relative", {{dir.file("prog/a.db"), "../data/a.db"}}, dir.file("data/a.db")},
        {"absolute", {{dir.file("prog/b.db"), dir.file("data/b.db")}}, dir.file("data/b.db")},
        {"chain",
         {{dir.file("prog/c.db"), "c2.db"}, {dir.file("prog/c2.db"), "../data/c.db"}},
         dir.file("data/c.db")},
    };
    const mode_t mask = ::umask(022);
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [link, to] : c.links) std::filesystem::create_symlink(to, link);
        const std::string path = c.links.front().first;
        auto db = database::createDatabase();
        ASSERT_EQ(db->open(path.c_str()), 0);
        ASSERT_EQ(db->execute("CREATE TABLE a(x)"), 0);
        ASSERT_EQ(db->execute("INSERT INTO a VALUES(1)"), 0);
        for (const auto& [link, to] : c.links) EXPECT_TRUE(std::filesystem::is_symlink(link)) << link;
        ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(c.target)));
        EXPECT_EQ(modeOf(c.target), 0600u);
        EXPECT_TRUE(testutil::exists(c.target + "-wal"));
        EXPECT_FALSE(testutil::exists(path + "-wal"));
        // Another connection, and another program, through the link or not: one database.
        auto second = database::createDatabase();
        ASSERT_EQ(second->open(path.c_str()), 0);
        EXPECT_EQ(second->query("SELECT count(*) AS c FROM a").at(0).at("c"), "1");
        testutil::RawSqlite raw(c.target);
        ASSERT_TRUE(raw.ok());
        EXPECT_EQ(raw.value("SELECT count(*) FROM a"), "1");
    }
    ::umask(mask);
}

// A link whose file cannot be made there, or a chain of links that loops: refused with an ERROR that
// says why, nothing made, the link kept.
TEST(DatabaseOpen, LinkWhoseFileCannotBeMadeSaysWhy) {
    testutil::TempDir dir;
    const std::string missing = dir.file("store.db");
    std::filesystem::create_symlink("gone/data/store.db", missing);
    const std::string loop = dir.file("loop.db");
    std::filesystem::create_symlink("loop2.db", loop);
    std::filesystem::create_symlink("loop.db", dir.file("loop2.db"));
    testutil::LogCapture log;
    auto db = database::createDatabase();
    EXPECT_EQ(db->open(missing.c_str()), -1);
    EXPECT_TRUE(log.contains("cannot make database file " + missing + " at " +
                             dir.file("gone/data/store.db") +
                             ", where its symbolic link points: No such file or directory"))
        << testing::PrintToString(log.lines());
    EXPECT_TRUE(std::filesystem::is_symlink(missing));
    EXPECT_FALSE(testutil::exists(dir.file("gone")));
    EXPECT_EQ(db->open(loop.c_str()), -1);
    EXPECT_TRUE(log.contains("cannot open database file " + loop + ": Too many levels of symbolic links"))
        << testing::PrintToString(log.lines());
    EXPECT_EQ(log.count("busy"), 0);
}

// Every new connection is opened by SQLite alone: no descriptor of the file is closed beside it, since
// that would drop the POSIX locks of the connections already open (another program's SQLite would then
// take itself for the last user and delete the write-ahead log they write to).
TEST(DatabaseOpen, NewConnectionsLeaveTheLocksOfOpenOnesAlone) {
    testutil::TempDir dir;
    const std::string path = dir.file("gwstore.db");
    std::vector<std::unique_ptr<database::Database>> open;
    for (int i = 0; i < 4; ++i) {
        auto db = database::createDatabase();
        ASSERT_EQ(db->open(path.c_str()), 0);
        if (i == 0) {
            ASSERT_EQ(db->execute("CREATE TABLE a(x)"), 0);
        }
        ASSERT_EQ(db->query("SELECT count(*) AS c FROM a").size(), 1u);
        open.push_back(std::move(db));
        EXPECT_GT(fixtures::locksHeld(getpid(), path), 0) << "after connection " << i;
    }
    // Another program's whole session (the sqlite3 program, read-write): it opens, reads and closes;
    // the write-ahead log stays, and what is written next is what the next program reads.
    auto other = [&](const char* sql) {
        std::string out;
        EXPECT_EQ(platform::runAndWait({"sqlite3", path, sql}, &out), 0);
        return out;
    };
    EXPECT_EQ(other("SELECT count(*) FROM a"), "0\n");
    ASSERT_EQ(open[1]->execute("INSERT INTO a VALUES(1)"), 0);
    EXPECT_TRUE(testutil::exists(path + "-wal"));
    EXPECT_EQ(other("SELECT count(*) FROM a"), "1\n");
    ASSERT_EQ(open[2]->execute("INSERT INTO a VALUES(2)"), 0);
    open.clear();
    EXPECT_EQ(other("SELECT count(*) FROM a"), "2\n");
}

TEST(DatabaseOpen, AnotherPathSwitchesTheFile) {
    testutil::TempDir dir;
    auto db = database::createDatabase();
    ASSERT_EQ(db->open(dir.file("one.db").c_str()), 0);
    ASSERT_EQ(db->execute("CREATE TABLE one(x)"), 0);
    ASSERT_EQ(db->open(dir.file("two.db").c_str()), 0);
    EXPECT_TRUE(db->query("SELECT name FROM sqlite_master").empty());
    db->close();
    EXPECT_EQ(db->execute("CREATE TABLE two(x)"), -1);
}

TEST_F(DatabaseTest, BoundValuesRoundTripWhole) {
    const std::string quoted = "it's '' a \"test\"; DROP TABLE t; --";
    const std::string big(5000, 'x');
    ASSERT_EQ(
        db_->execute("INSERT INTO t(id, name, n) VALUES(?, ?, ?)", Params{quoted, big, std::int64_t{-42}}),
        0);
    ASSERT_EQ(
        db_->execute("INSERT INTO t(id, name, n) VALUES(?, ?, ?)", Params{"other", "o", std::int64_t{1}}), 0);
    Rows rows = db_->query("SELECT * FROM t WHERE id = ?", Params{quoted});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("id"), quoted);
    EXPECT_EQ(rows[0].at("name"), big);
    EXPECT_EQ(rows[0].at("n"), "-42");
    EXPECT_EQ(db_->query("SELECT name FROM t WHERE id = 'other'").at(0).at("name"), "o");

    ASSERT_EQ(db_->update("UPDATE t SET n = ? WHERE id = ?", Params{std::int64_t{7}, "nobody"}), 0);
    EXPECT_EQ(db_->changedRows(), 0);
    ASSERT_EQ(db_->update("UPDATE t SET n = ? WHERE id = ?", Params{std::int64_t{7}, quoted}), 0);
    EXPECT_EQ(db_->changedRows(), 1);
}

TEST_F(DatabaseTest, NullReadsAsEmptyTextAndRowsKeepTheirOrder) {
    ASSERT_EQ(db_->execute("INSERT INTO t(id) VALUES('b')"), 0);
    ASSERT_EQ(db_->execute("INSERT INTO t(id, n) VALUES('a', 3)"), 0);
    Rows rows = db_->query("SELECT * FROM t ORDER BY id DESC");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("id"), "b");
    EXPECT_EQ(rows[0].at("name"), "");
    EXPECT_EQ(rows[0].at("n"), "");
    EXPECT_EQ(rows[1].at("n"), "3");
}

TEST_F(DatabaseTest, RefusesMoreThanOneStatementPerCall) {
    ASSERT_EQ(db_->execute("INSERT INTO t(id) VALUES('keep')"), 0);
    struct Case {
        const char* sql;
        int expected;
    } cases[] = {
        {"INSERT INTO t(id) VALUES('x'); DELETE FROM t", -1},
        {"INSERT INTO t(id) VALUES('y'); garbage", -1},
        {"INSERT INTO t(id) VALUES('z');  -- a comment\n ;; ", 0},
        {"", -1},
        {"   ", -1},
        {"INSERT INTO t(id) VALUES(?)", -1},  // a value left unbound
    };
    for (const Case& c : cases) EXPECT_EQ(db_->execute(c.sql), c.expected) << c.sql;
    EXPECT_EQ(db_->execute("INSERT INTO t(id) VALUES(?)", Params{"a", "b"}), -1);
    EXPECT_TRUE(db_->query("SELECT * FROM t; DELETE FROM t").empty());

    Rows rows = db_->query("SELECT id FROM t ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("id"), "keep");
    EXPECT_EQ(rows[1].at("id"), "z");
}

TEST_F(DatabaseTest, FailuresAnswerNonZeroAndEmpty) {
    EXPECT_EQ(db_->execute("INSERT INTO missing VALUES(1)"), database::kNoTable);
    EXPECT_EQ(db_->update("UPDATE missing SET x = 1"), database::kNoTable);
    EXPECT_TRUE(db_->query("SELECT * FROM missing").empty());
    ASSERT_EQ(db_->execute("INSERT INTO t(id) VALUES('a')"), 0);
    EXPECT_EQ(db_->execute("INSERT INTO t(id) VALUES('a')"), -1);  // key taken
    EXPECT_EQ(db_->createTable("CREATE TABLE t(x)"), -1);
}

TEST_F(DatabaseTest, CreateTablesCommitsTogetherAndSkipsFailures) {
    ASSERT_EQ(db_->createTables({"CREATE TABLE a(x)", "CREATE TABLE t(x)", "CREATE TABLE b(x)"}), 0);
    testutil::RawSqlite raw(path());
    EXPECT_EQ(raw.tables(), (std::vector<std::string>{"t", "a", "b"}));

    // Another connection's write lock is waited out (busy time-out) instead of failing the batch.
    ASSERT_EQ(raw.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        raw.exec("COMMIT");
    });
    EXPECT_EQ(db_->createTables({"CREATE TABLE c(x)"}), 0);
    release.join();
    EXPECT_EQ(raw.tables(), (std::vector<std::string>{"t", "a", "b", "c"}));
}

TEST(DatabaseConcurrency, TwoWritersAndAHeldReaderAllSucceed) {
    testutil::TempDir dir;
    const std::string path = dir.file("shared.db");
    auto setup = database::createDatabase();
    ASSERT_EQ(setup->open(path.c_str()), 0);
    ASSERT_EQ(setup->execute("CREATE TABLE rows(id varchar(64) PRIMARY KEY, v varchar(64))"), 0);

    // The reader holds a read transaction for the whole run, as a table browser might.
    testutil::RawSqlite reader(path);
    ASSERT_TRUE(reader.ok());
    ASSERT_EQ(reader.exec("BEGIN"), SQLITE_OK);
    ASSERT_EQ(reader.value("SELECT count(*) FROM rows"), "0");

    constexpr int kRows = 1000;
    std::atomic<int> failures{0};
    auto writer = [&](const std::string& prefix) {
        auto db = database::createDatabase();
        if (db->open(path.c_str()) != 0) {
            failures += kRows;
            return;
        }
        for (int i = 0; i < kRows; ++i) {
            if (db->execute("INSERT INTO rows(id, v) VALUES(?, ?)",
                            Params{prefix + std::to_string(i), prefix}) != 0)
                ++failures;
        }
    };
    std::thread a(writer, "a"), b(writer, "b");
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(reader.value("SELECT count(*) FROM rows"), "0");  // its snapshot stays
    ASSERT_EQ(reader.exec("COMMIT"), SQLITE_OK);
    EXPECT_EQ(reader.value("SELECT count(*) FROM rows"), std::to_string(2 * kRows));
}

// Another connection's exclusive lock outlasting the busy time-out is "busy", never "no rows"; it is
// logged once until the file is usable again.
TEST(DatabaseBusy, LockedFileIsReportedBusyNotEmpty) {
    testutil::TempDir dir;
    const std::string path = dir.file("locked.db");
    // Rollback-journal mode, as another program may leave the file.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "BEGIN EXCLUSIVE; INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr),
              SQLITE_OK);

    testutil::LogCapture log;
    auto db = database::createDatabase(50);
    ASSERT_EQ(db->open(path.c_str()), 0);
    Rows rows{{{"stale", "row"}}};
    EXPECT_EQ(db->query("SELECT x FROM t", {}, rows), database::kBusy);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(db->query("SELECT x FROM t WHERE x = ?", Params{std::int64_t{1}}, rows), database::kBusy);
    EXPECT_EQ(db->execute("INSERT INTO t VALUES(?)", Params{std::int64_t{2}}), database::kBusy);
    EXPECT_EQ(db->createTables({"CREATE TABLE u(y)"}), database::kBusy);
    EXPECT_EQ(log.count("database is locked"), 1);

    ASSERT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(db->query("SELECT x FROM t WHERE x = 5", {}, rows), 0);  // readable, and nothing matches
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(db->query("SELECT x FROM t", {}, rows), 0);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(log.count("is usable again"), 1);
    // A statement that is simply wrong stays -1.
    EXPECT_EQ(db->query("SELECT nope FROM t", {}, rows), -1);
    sqlite3_close(raw);
}

// A table the file does not hold is told apart from every other failure, and only by the file: the
// query that tells failures apart leaves it to its caller to say, the other calls log it as any failed
// statement; a missing column or a wrong statement stays -1.
TEST_F(DatabaseTest, AMissingTableIsToldApartFromOtherFailures) {
    testutil::LogCapture log;
    Rows rows{{{"stale", "row"}}};
    EXPECT_EQ(db_->query("SELECT * FROM missing", {}, rows), database::kNoTable);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(log.count("missing"), 0);
    EXPECT_EQ(db_->execute("INSERT INTO missing(x) VALUES(?)", Params{std::int64_t{1}}), database::kNoTable);
    EXPECT_EQ(db_->update("UPDATE missing SET x = ?", Params{std::int64_t{1}}), database::kNoTable);
    EXPECT_TRUE(db_->query("SELECT * FROM missing", Params{}).empty());
    EXPECT_EQ(log.count("no such table: missing"), 3);
    EXPECT_EQ(log.levelOf("no such table: missing"), log4cplus::ERROR_LOG_LEVEL);

    EXPECT_EQ(db_->query("SELECT nope FROM t", {}, rows), -1);
    EXPECT_EQ(db_->execute("INSERT INTO t(nope) VALUES(1)"), -1);
    EXPECT_EQ(db_->query("SELEC * FROM t", {}, rows), -1);

    // Made by another program while this connection runs: found at once.
    testutil::RawSqlite other(path());
    ASSERT_EQ(other.exec("CREATE TABLE missing(x); INSERT INTO missing VALUES(7)"), SQLITE_OK);
    EXPECT_EQ(db_->query("SELECT x FROM missing", {}, rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("x"), "7");
}

// Another program makes a table and later holds the file's lock to write (rollback-journal mode, as
// another program may leave the file): this connection's schema, read before, lacks the table, and
// SQLite does not look at the file again while it cannot take a read lock. That is "busy", never "no
// such table", and once the lock goes the table is read.
TEST(DatabaseNoTable, ATableMadeSinceTheSchemaWasReadIsBusyNotMissingUnderALock) {
    testutil::TempDir dir;
    const std::string path = dir.file("held.db");
    testutil::RawSqlite other(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(other.ok());
    auto exec = [&](const char* sql) { return other.exec(sql); };
    ASSERT_EQ(exec("CREATE TABLE t(x)"), SQLITE_OK);
    // A read held while this connection opens keeps the file in rollback-journal mode.
    ASSERT_EQ(exec("BEGIN; SELECT count(*) FROM t"), SQLITE_OK);
    auto db = database::createDatabase(50);
    ASSERT_EQ(db->open(path.c_str()), 0);
    ASSERT_EQ(exec("COMMIT"), SQLITE_OK);
    Rows rows;
    ASSERT_EQ(db->query("SELECT * FROM late", {}, rows), database::kNoTable);

    ASSERT_EQ(exec("CREATE TABLE late(x); INSERT INTO late VALUES(1)"), SQLITE_OK);
    ASSERT_EQ(exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES(1)"), SQLITE_OK);
    EXPECT_EQ(db->query("SELECT x FROM late", {}, rows), database::kBusy);
    EXPECT_EQ(db->execute("INSERT INTO late VALUES(2)"), database::kBusy);

    ASSERT_EQ(exec("COMMIT"), SQLITE_OK);
    EXPECT_EQ(db->query("SELECT x FROM late", {}, rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("x"), "1");
}

}  // namespace
