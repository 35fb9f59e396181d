// Where clips and snapshots go: built below the program directory from the command's values, or a
// path the command names inside an allowed root. Files are written under "<name>.part" and renamed.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "media/record/record_monitor.h"
#include "platform/ini.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace zvmg {

namespace {

constexpr std::size_t kMaxGivenPath = 255;

bool hasControl(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The allowed roots: the program directory and those listed in cfg.ini.
std::vector<std::string> recordRoots() {
    std::vector<std::string> roots;
    if (!g_appDir.empty()) roots.push_back(g_appDir);
    const std::string list = platform::ini::getString(cfgIniPath(), "file_path_info", "record_roots");
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        std::string root = list.substr(start, end - start);
        while (!root.empty() && root.front() == ' ') root.erase(root.begin());
        while (!root.empty() && root.back() == ' ') root.pop_back();
        if (!root.empty() && root.front() == '/') roots.push_back(root);
        start = end + 1;
    }
    return roots;
}

// The path with symbolic links of its existing part resolved.
std::string resolved(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
    if (ec) return {};
    return p.lexically_normal().string();
}

bool under(const std::string& path, std::string root) {
    if (root.empty()) return false;
    if (root.back() != '/') root += '/';
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0;
}

// Joins `dir` and `level`, making the folder.
bool addLevel(std::string& p, const std::string& level) {
    if (!p.empty() && p.back() != '/') p += '/';
    p += level;
    return RecordMonitor::makeDir(p) == 0;
}

int openPart(const std::string& part) {
    return ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
}

// Opens "<path>.part" for writing; makes the folder again once when it has gone.
int openPartRetry(const std::string& part) {
    int fd = openPart(part);
    if (fd < 0 && errno == ENOENT) {
        RecordMonitor::makeDirs(part);
        fd = openPart(part);
    }
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool RecordMonitor::isSafeLevel(const std::string& level) {
    return platform::isSinglePathComponent(level) && !hasControl(level);
}

bool RecordMonitor::isAllowedGivenPath(const std::string& given, const char* extension) {
    if (given.size() > kMaxGivenPath) {
        ZV_LOG_ERROR("given path of %zu characters refused (at most %zu)", given.size(), kMaxGivenPath);
        return false;
    }
    const std::string path = platform::normalizeSlashes(given);
    if (hasControl(path) || path.empty() || path.front() != '/' || !endsWith(path, extension)) {
        ZV_LOG_ERROR("given path %s refused: not an absolute %s file name", path.c_str(), extension);
        return false;
    }
    for (const auto& part : std::filesystem::path(path)) {
        if (part == "..") {
            ZV_LOG_ERROR("given path %s refused: it climbs up", path.c_str());
            return false;
        }
    }
    const std::string real = resolved(path);
    for (const std::string& root : recordRoots()) {
        const std::string realRoot = resolved(root);
        if (under(real, realRoot)) return true;
    }
    ZV_LOG_ERROR("given path %s refused: outside the program directory and the record roots", path.c_str());
    return false;
}

int RecordMonitor::makeDir(const std::string& path) {
    if (path.empty()) return -1;
    if (pathExists(path)) return 0;
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return 0;
    return -2;
}

bool RecordMonitor::pathExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

int RecordMonitor::makeDirs(const std::string& path) {
    if (path.size() > kMaxGivenPath) return -1;
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        const std::string dir = path.substr(0, i);
        if (!pathExists(dir) && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
    return 0;
}

std::string RecordMonitor::makeRecordPath(const JsonObject* req) {
    if (!req) return {};
    const std::string given = req->getBodyString("filePath_record");
    if (!given.empty()) {
        if (!isAllowedGivenPath(given, ".mp4")) return {};
        std::string p = platform::normalizeSlashes(given);
        if (!pathExists(p)) makeDirs(p);
        return p;
    }
    const std::string project = projectNo();
    const std::string date = req->getBodyString("eventDate");
    const std::string eventId = req->getBodyString("eventId");
    const std::string fileName = req->getBodyString("fileName");
    // Empty levels are left out; the event id and the file name are needed.
    for (const std::string* level : {&project, &date}) {
        if (!level->empty() && !isSafeLevel(*level)) {
            ZV_LOG_ERROR("clip path refused: level \"%s\" is not a single folder name", level->c_str());
            return {};
        }
    }
    if (!isSafeLevel(eventId) || !isSafeLevel(fileName + ".mp4") || fileName.empty()) {
        ZV_LOG_ERROR("clip path refused: event id \"%s\" or file name \"%s\" unusable", eventId.c_str(),
                     fileName.c_str());
        return {};
    }
    std::string p = g_appDir;
    if (makeDir(p) != 0 || !addLevel(p, "video")) return {};
    if (!project.empty() && !addLevel(p, project)) return {};
    if (!date.empty() && !addLevel(p, date)) return {};
    if (!addLevel(p, eventId)) return {};
    return p + "/" + fileName + ".mp4";
}

std::string RecordMonitor::makeSnapPath(const SnapPicMsg& req) {
    if (!req.snapPath.empty()) {
        if (!isAllowedGivenPath(req.snapPath, ".jpeg")) return {};
        std::string p = platform::normalizeSlashes(req.snapPath);
        if (!pathExists(p)) makeDirs(p);
        return p;
    }
    const std::string project = projectNo();
    for (const std::string* level : {&req.eventType, &project, &req.eventDate}) {
        if (!level->empty() && !isSafeLevel(*level)) {
            ZV_LOG_ERROR("snapshot path refused: level \"%s\" is not a single folder name", level->c_str());
            return {};
        }
    }
    if (!isSafeLevel(req.eventId)) {
        ZV_LOG_ERROR("snapshot path refused: event id \"%s\" unusable", req.eventId.c_str());
        return {};
    }
    std::string p = g_appDir;
    if (makeDir(p) != 0 || !addLevel(p, "pic")) return {};
    for (const std::string* level : {&req.eventType, &project, &req.eventDate, &req.eventId})
        if (!level->empty() && !addLevel(p, *level)) return {};
    return p + "/" + req.eventId + "_QK.jpeg";
}

int RecordMonitor::writeFileAtomic(const std::string& path, const char* data, std::size_t len) {
    if (path.empty()) return -1;
    const std::string part = path + ".part";
    const int fd = openPartRetry(part);
    if (fd < 0) {
        ZV_LOG_ERROR("cannot write %s (errno %d)", part.c_str(), errno);
        return -1;
    }
    const bool ok = writeAll(fd, data, len);
    if (::close(fd) != 0 || !ok || ::rename(part.c_str(), path.c_str()) != 0) {
        ZV_LOG_ERROR("writing %s failed (errno %d)", path.c_str(), errno);
        ::unlink(part.c_str());
        return -1;
    }
    return 0;
}

int RecordMonitor::copyClip(const std::string& source, const std::string& target) {
    if (source.empty() || target.empty()) return -1;
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return -1;
    struct stat src {};
    struct stat dst {};
    if (fstat(in, &src) != 0 || !S_ISREG(src.st_mode)) {
        ::close(in);
        return -1;
    }
    if (::stat(target.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
        ZV_LOG_ERROR("clip copy refused: %s is the clip itself", target.c_str());
        ::close(in);
        return -1;
    }
    const std::string part = target + ".part";
    const int out = openPartRetry(part);
    if (out < 0) {
        ::close(in);
        return -1;
    }
    bool ok = true;
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!writeAll(out, buf.data(), static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    if (::close(out) != 0 || !ok || ::rename(part.c_str(), target.c_str()) != 0) {
        ::unlink(part.c_str());
        return -1;
    }
    return 0;
}

}  // namespace zvmg
