/*
 * Maps SipDeviceTablePo records to and from tb_sip_device rows through statements with positional
 * parameters. Each access method holds mutex_ only while it uses db_. The insert and update
 * statements share one parameter builder, and selectAll turns the rows into records after the lock
 * is released.
 */
#include "core/database/sip_device_table.h"

#include <new>

namespace zvmg {
namespace {

using database::Params;

constexpr const char* kInsert =
    "INSERT INTO tb_sip_device(sip_account, sip_pwd, sip_domain, sip_dst_account_1, sip_dst_account_2, "
    "dev_id) VALUES(?, ?, ?, ?, ?, ?)";
constexpr const char* kUpdate =
    "UPDATE tb_sip_device SET sip_account = ?, sip_pwd = ?, sip_domain = ?, sip_dst_account_1 = ?, "
    "sip_dst_account_2 = ? WHERE dev_id = ?";
constexpr const char* kDelete = "DELETE FROM tb_sip_device WHERE dev_id = ?";
// Oldest row first: the accounts that wait for their device give way in that order.
constexpr const char* kSelectAll = "select * from tb_sip_device order by rowid;";
constexpr const char* kSelectAccount = "SELECT dev_id FROM tb_sip_device WHERE sip_account = ?";

// The value order must match the placeholders of both kInsert and kUpdate: dev_id is last in each,
// so for the update it fills the WHERE placeholder rather than a SET column.
Params columns(const SipDeviceTablePo& r) {
    return {r.getSipAccount(),     r.getSipPwd(),         r.getSipDomain(),
            r.getSipDstAccount1(), r.getSipDstAccount2(), r.getDevId()};
}

}  // namespace

int SipDeviceTableDao::insertRecord(const SipDeviceTablePo* record) {
    if (!record) return -1;
    platform::MutexLock lock(mutex_);
    return db_.execute(kInsert, columns(*record));
}

int SipDeviceTableDao::updateRecord(const SipDeviceTablePo* record) {
    if (!record) return -1;
    platform::MutexLock lock(mutex_);
    return db_.update(kUpdate, columns(*record));
}

int SipDeviceTableDao::deleteRecord(const std::string& devId) {
    platform::MutexLock lock(mutex_);
    return db_.update(kDelete, {devId});
}

// Any failure code is dropped, so an empty result may mean either no rows or an unreadable table.
std::vector<std::unique_ptr<SipDeviceTablePo>> SipDeviceTableDao::selectAll() {
    std::vector<std::unique_ptr<SipDeviceTablePo>> records;
    selectAll(records);
    return records;
}

int SipDeviceTableDao::selectAll(std::vector<std::unique_ptr<SipDeviceTablePo>>& records) {
    records.clear();
    database::Rows rows;
    int rc;
    {
        platform::MutexLock lock(mutex_);
        // The lock covers only the query; building the records from the copied rows needs no
        // database access.
        rc = db_.query(kSelectAll, {}, rows);
    }
    if (rc != 0) return rc;
    for (const database::Row& row : rows) {
        // With nothrow, a failed allocation gives null and a -1 result instead of an exception
        // escaping the access object.
        std::unique_ptr<SipDeviceTablePo> r(new (std::nothrow) SipDeviceTablePo());
        if (!r) {
            records.clear();  // a part read would pass for the whole table
            return -1;
        }
        r->setSipAccount(dbText(row, "sip_account"));
        r->setSipPwd(dbText(row, "sip_pwd"));
        r->setSipDomain(dbText(row, "sip_domain"));
        r->setSipDstAccount1(dbText(row, "sip_dst_account_1"));
        r->setSipDstAccount2(dbText(row, "sip_dst_account_2"));
        r->setDevId(dbText(row, "dev_id"));
        records.push_back(std::move(r));
    }
    return 0;
}

int SipDeviceTableDao::hasAccount(const std::string& account) {
    database::Rows rows;
    platform::MutexLock lock(mutex_);
    const int rc = db_.query(kSelectAccount, {account}, rows);
    // A failed query's code passes through; otherwise one or more matching rows give 1 and none
    // gives 0.
    return rc != 0 ? rc : rows.empty() ? 0 : 1;
}

}  // namespace zvmg
