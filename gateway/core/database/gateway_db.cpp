/*
 * Gives the table access objects a common way to reach gwstore.db and to read columns from result
 * rows. Each DbHandle creates its database object once and calls open before every statement. The
 * result of each query is recorded in a per-thread slot. GatewayDb wraps one handle under a mutex
 * for the start-up checks that count, list and create tables.
 */
#include "core/database/gateway_db.h"

#include <charconv>

#include "platform/log.h"
#include "platform/paths.h"

namespace zvmg {

std::string gatewayDbPath() {
    std::string dir = platform::programDir();
    // An unknown program directory gives an empty path, not a name relative to the working
    // directory.
    return dir.empty() ? std::string() : platform::joinPath(dir, kDbFileName);
}

int parseDbInt(const std::string& text) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    // from_chars accepts a leading '-' but not '+', so one '+' is skipped here. For example, "
    // +42x" gives 42, while "x" and "99999999999" give 0.
    if (p != end && *p == '+') ++p;
    int value = 0;
    auto [next, ec] = std::from_chars(p, end, value);
    (void)next;
    return ec == std::errc() ? value : 0;
}

std::string dbText(const database::Row& row, const char* column) {
    auto it = row.find(column);
    return it == row.end() ? std::string() : it->second;
}

int dbInt(const database::Row& row, const char* column, int current) {
    auto it = row.find(column);
    // A missing or empty column keeps current, but non-empty text that does not parse gives 0 from
    // parseDbInt, not current.
    return it == row.end() || it->second.empty() ? current : parseDbInt(it->second);
}

database::Database* DbHandle::open() {
    if (!db_) {
        // The object is created once and kept; if creation fails, it is tried again on the next
        // call.
        db_ = database::createDatabase();
        if (!db_) {
            ZV_LOG_ERROR("cannot create a database object");
            return nullptr;
        }
    }
    // open is called on every use. Any non-zero result gives null, which execute, update and query
    // turn into -1.
    return db_->open(gatewayDbPath().c_str()) == 0 ? db_.get() : nullptr;
}

int DbHandle::execute(const char* sql, const database::Params& params) {
    database::Database* db = open();
    return db ? db->execute(sql, params) : -1;
}

int DbHandle::update(const char* sql, const database::Params& params) {
    database::Database* db = open();
    return db ? db->update(sql, params) : -1;
}

namespace {
// One slot per thread is shared by every DbHandle, so lastQueryResult reports the latest query on
// this thread through any handle.
thread_local int t_lastQuery = 0;
}  // namespace

database::Rows DbHandle::query(const char* sql, const database::Params& params) {
    database::Rows rows;
    // The result code is dropped here but still stored for lastQueryResult.
    query(sql, params, rows);
    return rows;
}

int DbHandle::query(const char* sql, const database::Params& params, database::Rows& rows) {
    // Rows are cleared first, so a failure never leaves rows from an earlier call.
    rows.clear();
    database::Database* db = open();
    int rc = db ? db->query(sql, params, rows) : -1;
    t_lastQuery = rc;
    return rc;
}

int DbHandle::lastQueryResult() {
    return t_lastQuery;
}

void DbHandle::clearLastQuery() {
    t_lastQuery = 0;
}

GatewayDb& GatewayDb::getInstance() {
    static GatewayDb instance;
    return instance;
}

bool GatewayDb::hasTables() {
    return tableCount() > 0;
}

int GatewayDb::tableCount() {
    platform::MutexLock lock(mutex_);
    database::Rows rows;
    int rc = db_.query("select count(*) as table_num from sqlite_master where type = 'table'", {}, rows);
    // A non-zero result is passed through as is; a query that returns no row counts as 0 tables.
    if (rc != 0) return rc;
    return rows.empty() ? 0 : parseDbInt(dbText(rows.front(), "table_num"));
}

int GatewayDb::reportMissingTables() {
    platform::MutexLock lock(mutex_);
    static constexpr const char* kTables[] = {"tb_param", "tb_device", "tb_channel", "tb_sip_device"};
    database::Rows rows;
    // Table names are matched without regard to ASCII case, as SQLite matches them in statements.
    const int rc = db_.query(
        "SELECT lower(name) AS name FROM sqlite_master WHERE type = 'table' AND lower(name) IN (?, ?, ?, ?)",
        {kTables[0], kTables[1], kTables[2], kTables[3]}, rows);
    if (rc != 0) return rc;
    // Every listed table is looked for among the returned names. A missing table is only logged,
    // and 0 is still returned.
    for (const char* table : kTables) {
        bool found = false;
        for (const database::Row& row : rows) found = found || dbText(row, "name") == table;
        if (!found)
            ZV_LOG_ERROR(
                "%s has no table %s; it is not added, since a file that holds tables is used as it is: the "
                "table reads as empty and every statement on it fails",
                gatewayDbPath().c_str(), table);
    }
    return 0;
}

int GatewayDb::initDatabase() {
    platform::MutexLock lock(mutex_);
    // The lock is held from open through table creation, so the other GatewayDb calls cannot use
    // the handle in between.
    database::Database* db = db_.open();
    if (!db) return -1;
    // Statements for tables that exist already fail (logged by the layer) and the others go on.
    int rc = db->createTables({kCreateTbParam, kCreateTbDevice, kCreateTbChannel, kCreateTbSipDevice});
    if (rc == 0) ZV_LOG_INFO("database tables created in %s", gatewayDbPath().c_str());
    return rc;
}

}  // namespace zvmg
