#include "core/database/gateway_db.h"

#include <charconv>

#include "platform/log.h"
#include "platform/paths.h"

namespace zvmg {

std::string gatewayDbPath() {
    std::string dir = platform::programDir();
    return dir.empty() ? std::string() : platform::joinPath(dir, kDbFileName);
}

int parseDbInt(const std::string& text) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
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
    return it == row.end() || it->second.empty() ? current : parseDbInt(it->second);
}

database::Database* DbHandle::open() {
    if (!db_) {
        db_ = database::createDatabase();
        if (!db_) {
            ZV_LOG_ERROR("cannot create a database object");
            return nullptr;
        }
    }
    return db_->open(gatewayDbPath().c_str()) == 0 ? db_.get() : nullptr;
}

int DbHandle::execute(const char* sql, const database::Params& params) {
    database::Database* db = open();
    return db && db->execute(sql, params) == 0 ? 0 : -1;
}

int DbHandle::update(const char* sql, const database::Params& params) {
    database::Database* db = open();
    return db && db->update(sql, params) == 0 ? 0 : -1;
}

database::Rows DbHandle::query(const char* sql, const database::Params& params) {
    database::Database* db = open();
    return db ? db->query(sql, params) : database::Rows();
}

GatewayDb& GatewayDb::getInstance() {
    static GatewayDb instance;
    return instance;
}

bool GatewayDb::hasTables() {
    std::lock_guard lock(mutex_);
    database::Rows rows = db_.query("select count(*) as table_num from sqlite_master where type = 'table'");
    for (const database::Row& row : rows)
        if (parseDbInt(dbText(row, "table_num")) > 0) return true;
    return false;
}

void GatewayDb::initDatabase() {
    std::lock_guard lock(mutex_);
    database::Database* db = db_.open();
    if (!db) return;
    // Statements for tables that exist already fail (logged by the layer) and the others go on.
    if (db->createTables({kCreateTbParam, kCreateTbDevice, kCreateTbChannel, kCreateTbSipDevice}) == 0)
        ZV_LOG_INFO("database tables created in %s", gatewayDbPath().c_str());
}

}  // namespace zvmg
