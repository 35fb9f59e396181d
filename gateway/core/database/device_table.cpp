/*
 * Maps DeviceTablePo records to tb_device statements through one DbHandle, and every call holds
 * mutex_ around its use of that handle. Rows are addressed by dev_id and dev_type together. Insert
 * binds the two first, while update and delete bind them in the WHERE clause. selectByType copies
 * each returned row, column by column, into a new record.
 */
#include "core/database/device_table.h"

#include <new>

namespace zvmg {
namespace {

using database::Params;

// Fifteen placeholders: dev_id and dev_type first, then the thirteen values from otherColumns in
// the same order.
constexpr const char* kInsert =
    "INSERT INTO tb_device(dev_id, dev_type, dev_ip, dev_port, plugin_name, dev_login_user, dev_login_pwd, "
    "dev_status, channel_num, channel_start_no, equip_type, update_flag, main_rtsp_uri, sub_rtsp_uri, "
    "mac_addr) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Thirteen SET placeholders come from otherColumns, followed by dev_id and dev_type for the WHERE
// clause. That is why updateRecord appends those two after the others.
constexpr const char* kUpdate =
    "UPDATE tb_device SET dev_ip = ?, dev_port = ?, plugin_name = ?, dev_login_user = ?, dev_login_pwd = ?, "
    "dev_status = ?, channel_num = ?, channel_start_no = ?, equip_type = ?, update_flag = ?, "
    "main_rtsp_uri = ?, sub_rtsp_uri = ?, mac_addr = ? WHERE dev_id = ? AND dev_type = ?";
constexpr const char* kDelete = "DELETE FROM tb_device WHERE dev_id = ? AND dev_type = ?";
constexpr const char* kSelectByType = "SELECT * FROM tb_device WHERE dev_type = ?";

// The columns after dev_id and dev_type, in table order.
Params otherColumns(const DeviceTablePo& r) {
    // The order here must match the column order of both kInsert and kUpdate. Integer fields are
    // passed as std::int64_t.
    return {r.getDevIp(),
            std::int64_t{r.getDevPort()},
            r.getPluginName(),
            r.getDevLoginUser(),
            r.getDevLoginPwd(),
            std::int64_t{r.getDevStatus()},
            std::int64_t{r.getChannelNum()},
            std::int64_t{r.getChannelStartNo()},
            r.getEquipType(),
            r.getUpdateFlag(),
            r.getMainRtspUri(),
            r.getSubRtspUri(),
            r.getMacAddr()};
}

}  // namespace

int DeviceTableDao::insertRecord(const DeviceTablePo* record) {
    if (!record) return -1;
    Params params{record->getDevId(), record->getDevType()};
    for (auto& p : otherColumns(*record)) params.push_back(std::move(p));
    std::lock_guard lock(mutex_);
    return db_.execute(kInsert, params);
}

int DeviceTableDao::updateRecord(const DeviceTablePo* record) {
    if (!record) return -1;
    Params params = otherColumns(*record);
    params.emplace_back(record->getDevId());
    params.emplace_back(record->getDevType());
    std::lock_guard lock(mutex_);
    return db_.update(kUpdate, params);
}

int DeviceTableDao::deleteRecord(const DeviceTablePo* record) {
    if (!record) return -1;
    std::lock_guard lock(mutex_);
    return db_.execute(kDelete, Params{record->getDevId(), record->getDevType()});
}

std::vector<std::unique_ptr<DeviceTablePo>> DeviceTableDao::selectByType(std::string devType) {
    std::vector<std::unique_ptr<DeviceTablePo>> records;
    // An empty type returns no records without touching the database.
    if (devType.empty()) return records;
    database::Rows rows;
    {
        std::lock_guard lock(mutex_);
        // Only the query holds the lock; building records from the returned rows does not.
        rows = db_.query(kSelectByType, Params{devType});
    }
    for (const database::Row& row : rows) {
        // If allocation fails, the loop stops and the records built so far are returned.
        std::unique_ptr<DeviceTablePo> r(new (std::nothrow) DeviceTablePo());
        if (!r) break;
        r->setDevId(dbText(row, "dev_id"));
        r->setDevType(dbText(row, "dev_type"));
        r->setDevIp(dbText(row, "dev_ip"));
        // An empty or missing integer column gives 0, dbInt's default.
        r->setDevPort(dbInt(row, "dev_port"));
        r->setPluginName(dbText(row, "plugin_name"));
        r->setDevLoginUser(dbText(row, "dev_login_user"));
        r->setDevLoginPwd(dbText(row, "dev_login_pwd"));
        r->setDevStatus(dbInt(row, "dev_status"));
        r->setChannelNum(dbInt(row, "channel_num"));
        r->setChannelStartNo(dbInt(row, "channel_start_no"));
        r->setEquipType(dbText(row, "equip_type"));
        r->setUpdateFlag(dbText(row, "update_flag"));
        r->setMainRtspUri(dbText(row, "main_rtsp_uri"));
        r->setSubRtspUri(dbText(row, "sub_rtsp_uri"));
        r->setMacAddr(dbText(row, "mac_addr"));
        records.push_back(std::move(r));
    }
    return records;
}

}  // namespace zvmg
