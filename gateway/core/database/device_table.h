#pragma once
// Cameras ("IPC") and talk devices ("VOIP") as rows of tb_device.

#include <memory>
#include <string>
#include <vector>

#include "core/database/gateway_db.h"

namespace zvmg {

// One tb_device row; also the description a camera or talk device keeps while it lives.
class DeviceTablePo {
  public:
    virtual ~DeviceTablePo() = default;

    void setDevId(std::string v) { devId_ = std::move(v); }
    std::string getDevId() const { return devId_; }
    void setDevType(std::string v) { devType_ = std::move(v); }
    std::string getDevType() const { return devType_; }
    void setDevIp(std::string v) { devIp_ = std::move(v); }
    std::string getDevIp() const { return devIp_; }
    void setDevPort(int v) { devPort_ = v; }
    int getDevPort() const { return devPort_; }
    void setPluginName(std::string v) { pluginName_ = std::move(v); }
    std::string getPluginName() const { return pluginName_; }
    void setDevLoginUser(std::string v) { devLoginUser_ = std::move(v); }
    std::string getDevLoginUser() const { return devLoginUser_; }
    void setDevLoginPwd(std::string v) { devLoginPwd_ = std::move(v); }
    std::string getDevLoginPwd() const { return devLoginPwd_; }
    void setDevStatus(int v) { devStatus_ = v; }
    int getDevStatus() const { return devStatus_; }
    void setChannelNum(int v) { channelNum_ = v; }
    int getChannelNum() const { return channelNum_; }
    void setChannelStartNo(int v) { channelStartNo_ = v; }
    int getChannelStartNo() const { return channelStartNo_; }
    void setEquipType(std::string v) { equipType_ = std::move(v); }
    std::string getEquipType() const { return equipType_; }
    void setUpdateFlag(std::string v) { updateFlag_ = std::move(v); }
    std::string getUpdateFlag() const { return updateFlag_; }
    void setMainRtspUri(std::string v) { mainRtspUri_ = std::move(v); }
    std::string getMainRtspUri() const { return mainRtspUri_; }
    void setSubRtspUri(std::string v) { subRtspUri_ = std::move(v); }
    std::string getSubRtspUri() const { return subRtspUri_; }
    void setMacAddr(std::string v) { macAddr_ = std::move(v); }
    std::string getMacAddr() const { return macAddr_; }

  private:
    std::string devId_;
    std::string devType_;
    std::string devIp_;
    int devPort_ = 0;
    std::string pluginName_;
    std::string devLoginUser_;
    std::string devLoginPwd_;
    int devStatus_ = 0;
    int channelNum_ = 0;
    int channelStartNo_ = 0;
    std::string equipType_;
    std::string updateFlag_;
    std::string mainRtspUri_;
    std::string subRtspUri_;
    std::string macAddr_;
};

// Access object of tb_device; one operation at a time. Update and delete touch only the row of the
// record's id and type, so a camera and a talk device never change each other's row.
class DeviceTableDao {
  public:
    // 0 on success; on failure the layer's code (database::kBusy, database::kNoTable) or -1 (null record,
    // file not usable, statement failed).
    int insertRecord(const DeviceTablePo* record);
    int updateRecord(const DeviceTablePo* record);
    int deleteRecord(const DeviceTablePo* record);
    // The rows of one type in the query's order; empty for an empty type or a failure.
    std::vector<std::unique_ptr<DeviceTablePo>> selectByType(std::string devType);

  private:
    platform::Mutex mutex_;
    DbHandle db_ GUARDED_BY(mutex_);
};

}  // namespace zvmg
