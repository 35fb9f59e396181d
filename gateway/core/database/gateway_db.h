#pragma once
// The gateway's database file "gwstore.db": its four tables, the start-up step that creates them, and
// what the table access objects share (opening, reading columns).

#include <memory>
#include <string>

#include "database/database.h"
#include "platform/sync/mutex.h"

namespace zvmg {

inline constexpr const char* kDbFileName = "gwstore.db";

inline constexpr const char* kCreateTbParam =
    "CREATE TABLE tb_param(node_id varchar(64) PRIMARY KEY, node_type varchar(64), signal_server_ip "
    "varchar(255), signal_server_port INTEGER, peer_server_ip varchar(255), peer_server_port INTEGER, "
    "stun_server_addr varchar(255), turn_server_addr varchar(255), turn_server_user varchar(255), "
    "turn_server_pwd varchar(255), zvds_comm_port INTEGER, account_id varchar(64));";
inline constexpr const char* kCreateTbDevice =
    "CREATE TABLE tb_device(dev_id varchar(64) PRIMARY KEY, dev_type varchar(64), dev_ip varchar(255), "
    "dev_port integer, plugin_name varchar(64), dev_login_user varchar(255), dev_login_pwd varchar(255), "
    "dev_status INTEGER, channel_num INTEGER, channel_start_no INTEGER, equip_type varchar(255), update_flag "
    "varchar(255), main_rtsp_uri varchar(255), sub_rtsp_uri varchar(255), mac_addr varchar(64));";
inline constexpr const char* kCreateTbChannel =
    "CREATE TABLE tb_channel(channel_id varchar(64) PRIMARY KEY, dev_id varchar(64), equip_type "
    "varchar(255), "
    "channel_no INTEGER, channel_name varchar(255), channel_status varchar(255), update_flag varchar(255), "
    "last_access_time INTEGER, CONSTRAINT dev_fkey FOREIGN KEY('dev_id') REFERENCES tb_device(dev_id));";
inline constexpr const char* kCreateTbSipDevice =
    "CREATE TABLE tb_sip_device(sip_account varchar(64) NOT NULL, sip_pwd varchar(64), sip_domain "
    "varchar(64), sip_dst_account_1 varchar(64), sip_dst_account_2 varchar(64), dev_id varchar(64), PRIMARY "
    "KEY('sip_account'), CONSTRAINT sip_dev_id FOREIGN KEY('dev_id') REFERENCES tb_device('dev_id') ON "
    "DELETE CASCADE);";

// "<program dir>/gwstore.db"; empty while the program directory is unknown.
std::string gatewayDbPath();

// Decimal text as int, never throwing: leading blanks and a sign, then digits up to the first other
// character. No digits, or a value outside int, gives 0.
int parseDbInt(const std::string& text);

// A column's text; a column the row lacks reads as empty text.
std::string dbText(const database::Row& row, const char* column);
// A column's integer when its text is not empty, else `current`.
int dbInt(const database::Row& row, const char* column, int current = 0);

// The database object of one table access object: created on first use and kept, opened on the
// gateway's file before every operation (a no-op once it is open).
class DbHandle {
  public:
    // The open database, or null when it cannot be made or opened.
    database::Database* open();
    // One statement on the opened file: 0, or the layer's failure (database::kBusy, database::kNoTable,
    // -1); -1 also when the file cannot be used.
    int execute(const char* sql, const database::Params& params);
    int update(const char* sql, const database::Params& params);
    // The rows of one query; none when the file cannot be used.
    database::Rows query(const char* sql, const database::Params& params = {});
    // The same, telling a failure from no rows: 0, database::kBusy, database::kNoTable (not logged), or
    // -1 (the file cannot be used).
    int query(const char* sql, const database::Params& params, database::Rows& rows);

    // The result (as above) of the calling thread's last query through any handle, so a caller can
    // tell "nothing stored" from "could not read" after a component's load. clearLastQuery() sets 0.
    static int lastQueryResult();
    static void clearLastQuery();

  private:
    std::unique_ptr<database::Database> db_;
};

// Start-up holder of one database object: creates the tables in a file that has none.
class GatewayDb {
  public:
    static GatewayDb& getInstance();

    // True when the file holds at least one table (of any name).
    bool hasTables();
    // The number of tables in the file; database::kBusy or -1 when it cannot be read.
    int tableCount();
    // Creates the four tables, in their order, in one transaction. 0 when committed; database::kBusy
    // or -1 when the file could not be used.
    int initDatabase();
    // In a file that holds tables: one ERROR for each of the four the file lacks, which is not added
    // (the file is used as it is; the table reads as empty and each statement on it fails). 0 when the
    // file's tables were read; database::kBusy or -1 when they could not be.
    int reportMissingTables();

  private:
    GatewayDb() = default;

    platform::Mutex mutex_;
    DbHandle db_ GUARDED_BY(mutex_);
};

}  // namespace zvmg
