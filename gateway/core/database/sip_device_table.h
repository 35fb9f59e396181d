#pragma once
// SIP accounts as rows of tb_sip_device, so they can be started again from the database.

#include <memory>
#include <string>
#include <vector>

#include "core/database/gateway_db.h"

namespace zvmg {

// One tb_sip_device row.
class SipDeviceTablePo {
  public:
    virtual ~SipDeviceTablePo() = default;

    void setSipAccount(std::string v) { sipAccount_ = std::move(v); }
    std::string getSipAccount() const { return sipAccount_; }
    void setSipPwd(std::string v) { sipPwd_ = std::move(v); }
    std::string getSipPwd() const { return sipPwd_; }
    void setSipDomain(std::string v) { sipDomain_ = std::move(v); }
    std::string getSipDomain() const { return sipDomain_; }
    void setSipDstAccount1(std::string v) { sipDstAccount1_ = std::move(v); }
    std::string getSipDstAccount1() const { return sipDstAccount1_; }
    void setSipDstAccount2(std::string v) { sipDstAccount2_ = std::move(v); }
    std::string getSipDstAccount2() const { return sipDstAccount2_; }
    void setDevId(std::string v) { devId_ = std::move(v); }
    std::string getDevId() const { return devId_; }

  private:
    std::string sipAccount_;
    std::string sipPwd_;
    std::string sipDomain_;
    std::string sipDstAccount1_;
    std::string sipDstAccount2_;
    std::string devId_;
};

// Access object of tb_sip_device; one operation at a time.
class SipDeviceTableDao {
  public:
    // 0 on success; database::kNoTable when the file has no tb_sip_device, database::kBusy when it is
    // locked, -1 on other failures (null record, file not usable, statement failed, account taken).
    int insertRecord(const SipDeviceTablePo* record);
    // Sets the account columns of the row of the record's dev_id; 0 also when no row has that id.
    int updateRecord(const SipDeviceTablePo* record);
    // Removes the row of dev_id; 0 also when there is none.
    int deleteRecord(const std::string& devId);
    // Every row in the query's order; empty on failure.
    std::vector<std::unique_ptr<SipDeviceTablePo>> selectAll();
    // The same, telling a failure from no rows: 0, database::kBusy, database::kNoTable or -1 (`records`
    // empty then).
    int selectAll(std::vector<std::unique_ptr<SipDeviceTablePo>>& records);
    // Whether a row holds the account number: 1 yes, 0 no, database::kBusy or -1 when it cannot be read.
    int hasAccount(const std::string& account);

  private:
    platform::Mutex mutex_;
    DbHandle db_ GUARDED_BY(mutex_);
};

}  // namespace zvmg
