/*
 * Process-wide holder of the object-storage settings. Every setter and getter runs under one
 * mutex, so a reader never sees a set that is only half written, and each getter returns its own
 * copy.
 */
#include "oss_settings.h"

// A function-local static is built on the first call, and C++ makes that first construction
// thread-safe.
OssSettings& OssSettings::getInstance() {
    static OssSettings instance;
    return instance;
}

// All five values are replaced under a single lock.
void OssSettings::SetOssInfo(std::string url, std::string key, std::string secret, std::string bucket,
                             std::string basePath) {
    platform::MutexLock lock(mutex_);
    url_ = std::move(url);
    key_ = std::move(key);
    secret_ = std::move(secret);
    bucket_ = std::move(bucket);
    basePath_ = std::move(basePath);
}

std::string OssSettings::GetOssUrl() const {
    platform::MutexLock lock(mutex_);
    return url_;
}

std::string OssSettings::GetOssKey() const {
    platform::MutexLock lock(mutex_);
    return key_;
}

std::string OssSettings::GetOssSecret() const {
    platform::MutexLock lock(mutex_);
    return secret_;
}

std::string OssSettings::GetBucketName() const {
    platform::MutexLock lock(mutex_);
    return bucket_;
}

std::string OssSettings::GetBasePath() const {
    platform::MutexLock lock(mutex_);
    return basePath_;
}
