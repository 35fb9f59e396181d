#pragma once
// The gateway's node identity and server addresses: the tb_param row and the in-memory copy that the
// signalling, configuration and management components read.

#include <memory>
#include <optional>
#include <string>

#include "core/database/gateway_db.h"
#include "core/messages/json_object.h"

namespace zvmg {

// One tb_param row; a plain record.
class ParamTablePo {
  public:
    void setNodeId(std::string v) { nodeId_ = std::move(v); }
    std::string getNodeId() const { return nodeId_; }
    void setNodeType(std::string v) { nodeType_ = std::move(v); }
    std::string getNodeType() const { return nodeType_; }
    void setSignalServerIp(std::string v) { signalServerIp_ = std::move(v); }
    std::string getSignalServerIp() const { return signalServerIp_; }
    void setSignalServerPort(int v) { signalServerPort_ = v; }
    int getSignalServerPort() const { return signalServerPort_; }
    void setPeerServerIp(std::string v) { peerServerIp_ = std::move(v); }
    std::string getPeerServerIp() const { return peerServerIp_; }
    void setPeerServerPort(int v) { peerServerPort_ = v; }
    int getPeerServerPort() const { return peerServerPort_; }
    void setStunServerAddr(std::string v) { stunServerAddr_ = std::move(v); }
    std::string getStunServerAddr() const { return stunServerAddr_; }
    void setTurnServerAddr(std::string v) { turnServerAddr_ = std::move(v); }
    std::string getTurnServerAddr() const { return turnServerAddr_; }
    void setTurnServerUser(std::string v) { turnServerUser_ = std::move(v); }
    std::string getTurnServerUser() const { return turnServerUser_; }
    void setTurnServerPwd(std::string v) { turnServerPwd_ = std::move(v); }
    std::string getTurnServerPwd() const { return turnServerPwd_; }
    void setZvdsCommPort(int v) { zvdsCommPort_ = v; }
    int getZvdsCommPort() const { return zvdsCommPort_; }
    void setAccountId(std::string v) { accountId_ = std::move(v); }
    std::string getAccountId() const { return accountId_; }

  private:
    std::string nodeId_;
    std::string nodeType_;
    std::string signalServerIp_;
    int signalServerPort_ = 0;
    std::string peerServerIp_;
    int peerServerPort_ = 0;
    std::string stunServerAddr_;
    std::string turnServerAddr_;
    std::string turnServerUser_;
    std::string turnServerPwd_;
    int zvdsCommPort_ = 0;
    std::string accountId_;
};

// Access object of tb_param; one operation at a time. 0 on success; non-zero on failure (-1, or the
// layer's database::kBusy / database::kNoTable for a single statement).
class ParamTableDao {
  public:
    int insertRecord(const ParamTablePo* record);
    // Sets the other columns of the row whose node_id is the record's.
    int updateRecord(const ParamTablePo* record);
    // Keeps the table at one row: inserts when the table is empty, otherwise writes every column
    // (node_id too) into the row whose node_id is `previousNodeId`.
    int saveRecord(const ParamTablePo* record, const std::string& previousNodeId);
    // Copies the rows into `out` in the query's order, so it ends with the last row's values (an int
    // column with empty text keeps the earlier value). -1 when there is no row; -2 when the table
    // could not be read (another connection's lock, or an unusable file); database::kNoTable when the
    // file has no tb_param. `out` is unchanged unless 0.
    int selectRecord(ParamTablePo* out);

  private:
    platform::Mutex mutex_;
    DbHandle db_ GUARDED_BY(mutex_);
};

// A project number from outside becomes a folder name and a cfg.ini value: 1 to 64 characters of
// A-Z, a-z, 0-9, "_", "." and "-", and not "." or "..".
bool isValidProjectNo(const std::string& projectNo);

// Process singleton holding the tb_param record while the gateway runs.
class ParamManager {
  public:
    static ParamManager& getInstance();

    // Takes the server parameters of a message's body into the record and the table. 0 done; -1 null
    // message; -2 the access object could not be made; -3 a node id that is not acceptable
    // (isAcceptableId), nothing taken. The table write's result is not reported.
    int setServerParams(const JsonObject* msg);
    // A copy of the record, or none while its node id is empty.
    std::optional<ParamTablePo> getParams();
    // Fills the record from the table (start). 0 (also when nothing is stored, or the file has no
    // tb_param); -1 the access object could not be made; -2 the table could not be read (worth retrying;
    // the record is unchanged).
    int loadParams();
    // Takes body "projectNo" as the project number. 0 done or already in use; -1 null message or empty
    // number; -2 a number that is not acceptable (nothing written); -3 cfg.ini could not be written.
    int setProject(const JsonObject* msg);

    // Empties the record and drops the access object (tests).
    void resetForTest();

  private:
    ParamManager() = default;
    ParamTableDao* dao() REQUIRES(writeMutex_);

    // Serialises the writers, so the table gets the record's changes in the order they were made.
    platform::Mutex writeMutex_ ACQUIRED_BEFORE(recordMutex_);
    // Never held while the table is used.
    platform::Mutex recordMutex_;
    ParamTablePo record_ GUARDED_BY(recordMutex_);
    std::unique_ptr<ParamTableDao> dao_ GUARDED_BY(writeMutex_);
    // One project number change at a time (the number and cfg.ini agree).
    platform::Mutex projectMutex_;
};

}  // namespace zvmg
