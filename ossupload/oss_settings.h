#pragma once
// The object-storage settings the service frame reads from cfg.ini and the upload manager uses.
// Written once before the manager starts, read afterwards.

#include <string>

#include "platform/sync/mutex.h"

class OssSettings {
  public:
    static OssSettings& getInstance();

    void SetOssInfo(std::string url, std::string key, std::string secret, std::string bucket,
                    std::string basePath);

    std::string GetOssUrl() const;
    std::string GetOssKey() const;
    std::string GetOssSecret() const;
    std::string GetBucketName() const;
    // The program directory with its trailing "/".
    std::string GetBasePath() const;

  private:
    OssSettings() = default;
    mutable platform::Mutex mutex_;
    std::string url_ GUARDED_BY(mutex_);
    std::string key_ GUARDED_BY(mutex_);
    std::string secret_ GUARDED_BY(mutex_);
    std::string bucket_ GUARDED_BY(mutex_);
    std::string basePath_ GUARDED_BY(mutex_);
};
