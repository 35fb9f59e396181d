/*
 * Keeps the gateway's server parameters as one in-memory ParamTablePo and its row in tb_param.
 * loadParams fills the record from the table at start. setServerParams merges a server message
 * into it and saves it, updating the row keyed by the node id the record held before. writeMutex_
 * serializes those two writers and guards the DAO, which is made on first use. recordMutex_ guards
 * record_ and is taken after writeMutex_ wherever both are held. projectMutex_ serializes
 * setProject, which stores the project number in the config rather than in the table.
 */
#include "core/database/param_manager.h"

#include <new>

#include "core/config.h"
#include "core/messages/message_ids.h"
#include "platform/log.h"

namespace zvmg {
namespace {

using database::Params;

// Longest project number isValidProjectNo accepts.
constexpr std::size_t kMaxProjectNo = 64;

// Twelve placeholders, node_id first, in the same order as allColumns.
constexpr const char* kInsert =
    "INSERT INTO tb_param(node_id, node_type, signal_server_ip, signal_server_port, peer_server_ip, "
    "peer_server_port, stun_server_addr, turn_server_addr, turn_server_user, turn_server_pwd, "
    "zvds_comm_port, account_id) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kUpdate =
    "UPDATE tb_param SET node_type = ?, signal_server_ip = ?, signal_server_port = ?, peer_server_ip = ?, "
    "peer_server_port = ?, stun_server_addr = ?, turn_server_addr = ?, turn_server_user = ?, "
    "turn_server_pwd = ?, zvds_comm_port = ?, account_id = ? WHERE node_id = ?";
// Also sets node_id and matches on the old one, given as the last parameter, so the row's key can
// change to a new node id.
constexpr const char* kUpdateWithKey =
    "UPDATE tb_param SET node_id = ?, node_type = ?, signal_server_ip = ?, signal_server_port = ?, "
    "peer_server_ip = ?, peer_server_port = ?, stun_server_addr = ?, turn_server_addr = ?, "
    "turn_server_user = ?, turn_server_pwd = ?, zvds_comm_port = ?, account_id = ? WHERE node_id = ?";
constexpr const char* kCount = "SELECT count(*) AS row_num FROM tb_param";
// Returns every row; selectRecord lets the last one win.
constexpr const char* kSelect = "select * from tb_param;";

// The columns after node_id, in table order.
Params otherColumns(const ParamTablePo& r) {
    return {r.getNodeType(),
            r.getSignalServerIp(),
            std::int64_t{r.getSignalServerPort()},
            r.getPeerServerIp(),
            std::int64_t{r.getPeerServerPort()},
            r.getStunServerAddr(),
            r.getTurnServerAddr(),
            r.getTurnServerUser(),
            r.getTurnServerPwd(),
            std::int64_t{r.getZvdsCommPort()},
            r.getAccountId()};
}

Params allColumns(const ParamTablePo& r) {
    Params params{r.getNodeId()};
    for (auto& p : otherColumns(r)) params.push_back(std::move(p));
    return params;
}

bool projectNoChar(char c) {
    // Accepts ASCII letters and digits plus '_', '.' and '-'. No '/' or space, so "a/b" is
    // refused.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

}  // namespace

int ParamTableDao::insertRecord(const ParamTablePo* record) {
    if (!record) return -1;
    platform::MutexLock lock(mutex_);
    return db_.execute(kInsert, allColumns(*record));
}

int ParamTableDao::updateRecord(const ParamTablePo* record) {
    if (!record) return -1;
    Params params = otherColumns(*record);
    params.emplace_back(record->getNodeId());
    platform::MutexLock lock(mutex_);
    return db_.update(kUpdate, params);
}

int ParamTableDao::saveRecord(const ParamTablePo* record, const std::string& previousNodeId) {
    if (!record) return -1;
    // The lock spans both the count and the write, so no other call on this DAO runs between
    // choosing insert or update and doing it.
    platform::MutexLock lock(mutex_);
    database::Database* db = db_.open();
    if (!db) return -1;
    database::Rows count = db->query(kCount);
    // A failed count query and an empty result both give -1.
    if (count.empty()) return -1;
    if (parseDbInt(dbText(count.front(), "row_num")) == 0)
        return db->execute(kInsert, allColumns(*record)) == 0 ? 0 : -1;
    Params params = allColumns(*record);
    params.emplace_back(previousNodeId);
    if (db->update(kUpdateWithKey, params) != 0) return -1;
    // An update that matched no row still returns 0. For example, if the table holds node id "A"
    // and previousNodeId is "B", nothing changes and only this ERROR line is written.
    if (db->changedRows() == 0)
        ZV_LOG_ERROR("tb_param has no row with node id \"%s\"; the server parameters are kept in memory only",
                     previousNodeId.c_str());
    return 0;
}

int ParamTableDao::selectRecord(ParamTablePo* out) {
    if (!out) return -1;
    database::Rows rows;
    {
        platform::MutexLock lock(mutex_);
        // kNoTable is passed on as is and any other failure becomes -2, so -1 means only that the
        // table has no rows.
        if (const int rc = db_.query(kSelect, {}, rows); rc != 0) return rc == database::kNoTable ? rc : -2;
    }
    if (rows.empty()) return -1;
    // With several rows, each overwrites the previous one, so out ends with the last row's values.
    for (const database::Row& row : rows) {
        out->setNodeId(dbText(row, "node_id"));
        out->setNodeType(dbText(row, "node_type"));
        out->setSignalServerIp(dbText(row, "signal_server_ip"));
        // An empty integer column keeps out's current value, which is why loadParams preloads out
        // with the in-memory record.
        out->setSignalServerPort(dbInt(row, "signal_server_port", out->getSignalServerPort()));
        out->setPeerServerIp(dbText(row, "peer_server_ip"));
        out->setPeerServerPort(dbInt(row, "peer_server_port", out->getPeerServerPort()));
        out->setStunServerAddr(dbText(row, "stun_server_addr"));
        out->setTurnServerAddr(dbText(row, "turn_server_addr"));
        out->setTurnServerUser(dbText(row, "turn_server_user"));
        out->setTurnServerPwd(dbText(row, "turn_server_pwd"));
        out->setZvdsCommPort(dbInt(row, "zvds_comm_port", out->getZvdsCommPort()));
        out->setAccountId(dbText(row, "account_id"));
    }
    return 0;
}

bool isValidProjectNo(const std::string& projectNo) {
    // "." and ".." are refused even though '.' is an allowed character; an empty number or one
    // over 64 characters is refused as well.
    if (projectNo.empty() || projectNo.size() > kMaxProjectNo || projectNo == "." || projectNo == "..")
        return false;
    for (char c : projectNo)
        if (!projectNoChar(c)) return false;
    return true;
}

ParamManager& ParamManager::getInstance() {
    // Never destroyed: threads may still ask for parameters while the process exits.
    static ParamManager* instance = new ParamManager();
    return *instance;
}

ParamTableDao* ParamManager::dao() {
    // Only callers that hold writeMutex_ reach this. The result is null when allocation fails,
    // which setServerParams reports as -2 and loadParams as -1.
    if (!dao_) dao_.reset(new (std::nothrow) ParamTableDao());
    return dao_.get();
}

int ParamManager::setServerParams(const JsonObject* msg) {
    if (!msg) return -1;
    // The cloud's "register" answer comes here directly; the node id keys the table's row.
    if (!isAcceptableId(msg->getBodyString("nodeId"))) {
        ZV_LOG_ERROR(
            "server parameters refused: the node id is not an acceptable id (at most %zu bytes, no "
            "control characters)",
            kMaxIdBytes);
        return -3;
    }
    // Taken after the id check and before recordMutex_, in the same order as loadParams and
    // resetForTest.
    platform::MutexLock write(writeMutex_);
    ParamTableDao* table = dao();
    if (!table) return -2;

    ParamTablePo record;
    std::string previousNodeId;
    {
        platform::MutexLock lock(recordMutex_);
        // The old node id is kept so saveRecord can find the row even when the message brings a
        // new one.
        previousNodeId = record_.getNodeId();
        // An absent or empty value never clears a field.
        if (std::string v = msg->getBodyString("nodeId"); !v.empty()) record_.setNodeId(v);
        record_.setNodeType("MG");
        if (std::string v = msg->getBodyString("signalServerIP"); !v.empty()) record_.setSignalServerIp(v);
        // A port of 0 counts as absent, so a message can never store 0 this way.
        if (int v = msg->getBodyInt("signalServerPort"); v != 0) record_.setSignalServerPort(v);
        if (std::string v = msg->getBodyString("peerServerIP"); !v.empty()) record_.setPeerServerIp(v);
        if (int v = msg->getBodyInt("peerServerPort"); v != 0) record_.setPeerServerPort(v);
        if (std::string v = msg->getBodyString("stunServerAddr"); !v.empty()) record_.setStunServerAddr(v);
        if (std::string v = msg->getBodyString("turnServerAddr"); !v.empty()) record_.setTurnServerAddr(v);
        if (std::string v = msg->getBodyString("turnServerUser"); !v.empty()) record_.setTurnServerUser(v);
        if (std::string v = msg->getBodyString("turnServerPassword"); !v.empty()) record_.setTurnServerPwd(v);
        // The copy lets recordMutex_ be released before the table write, so getParams never waits
        // on the database.
        record = record_;
    }
    table->saveRecord(&record, previousNodeId);
    return 0;
}

std::optional<ParamTablePo> ParamManager::getParams() {
    platform::MutexLock lock(recordMutex_);
    // No node id means no parameters have been set or loaded yet.
    if (record_.getNodeId().empty()) return std::nullopt;
    return record_;
}

int ParamManager::loadParams() {
    platform::MutexLock write(writeMutex_);
    ParamTableDao* table = dao();
    if (!table) return -1;
    ParamTablePo record;
    {
        platform::MutexLock lock(recordMutex_);
        // Starting from the current record lets integer columns that are empty in the table keep
        // their in-memory values.
        record = record_;
    }
    if (int rc = table->selectRecord(&record); rc != 0) {
        // -1 from selectRecord means the table has no row, which is reported but not treated as a
        // failure.
        if (rc == -1) {
            ZV_LOG_INFO("no server parameters stored");
            return 0;
        }
        if (rc == database::kNoTable) return 0;  // named by the start's table check
        ZV_LOG_ERROR("server parameters could not be read");
        return -2;
    }
    ZV_LOG_INFO("server parameters loaded: node id \"%s\", signalling server %s:%d",
                record.getNodeId().c_str(), record.getSignalServerIp().c_str(), record.getSignalServerPort());
    // record_ is replaced only after a successful read, so any failure leaves the in-memory values
    // unchanged.
    platform::MutexLock lock(recordMutex_);
    record_ = record;
    return 0;
}

int ParamManager::setProject(const JsonObject* msg) {
    if (!msg) return -1;
    std::string no = msg->getBodyString("projectNo");
    if (no.empty()) return -1;
    if (!isValidProjectNo(no)) {
        ZV_LOG_ERROR(
            "refused project number of %zu characters: only 1 to %zu of A-Z a-z 0-9 _ . - are accepted",
            no.size(), kMaxProjectNo);
        return -2;
    }
    // Makes comparing and storing one step between concurrent setProject calls.
    platform::MutexLock lock(projectMutex_);
    // An unchanged number is neither stored again nor written to cfg.ini.
    if (projectNo() == no) return 0;
    // Memory is set before the file, so when the write fails the new number is still in use and -3
    // is returned.
    setProjectNo(no);
    if (writeOssProjectNo(no) != 0) {
        ZV_LOG_ERROR("project number %s is in use but could not be written to cfg.ini", no.c_str());
        return -3;
    }
    ZV_LOG_INFO("project number set to %s", no.c_str());
    return 0;
}

void ParamManager::resetForTest() {
    platform::MutexLock write(writeMutex_);
    platform::MutexLock lock(recordMutex_);
    record_ = ParamTablePo();
    // The DAO is dropped, so the next dao() call makes a fresh one.
    dao_.reset();
}

}  // namespace zvmg
