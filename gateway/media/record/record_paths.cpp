// Where clips and snapshots go: built below the program directory from the command's values, or a
// path the command names inside an allowed root. Nothing here writes to the disk: it reads the
// free space and resolves the leading part of a given path that names a root; the files are written
// through recfiles, level by level from the root's descriptor.

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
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

struct Root {
    std::string path;
    bool made = false;  // made when missing
};

// The allowed roots: the program directory, its video/ and pic/ (roots of their own, which the
// operator may link to a disk of its own; made when missing) and those listed in cfg.ini.
std::vector<Root> recordRoots() {
    std::vector<Root> roots;
    if (!g_appDir.empty()) {
        roots.push_back({g_appDir});
        for (const char* folder : {"video", "pic"})
            roots.push_back({platform::joinPath(g_appDir, folder), true});
    }
    const std::string list = platform::ini::getString(cfgIniPath(), "file_path_info", "record_roots");
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        std::string root = list.substr(start, end - start);
        while (!root.empty() && root.front() == ' ') root.erase(root.begin());
        while (!root.empty() && root.back() == ' ') root.pop_back();
        if (!root.empty() && root.front() == '/') roots.push_back({root});
        start = end + 1;
    }
    return roots;
}

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The longest root whose components begin `parts` (with at least the file name after it), compared
// as text: nothing on disk is followed here, and below the root every level is opened without
// following links.
const Root* longestRoot(const std::vector<Root>& roots, const std::vector<std::string>& parts,
                        std::size_t& depth) {
    const Root* root = nullptr;
    depth = 0;
    for (const Root& candidate : roots) {
        const std::vector<std::string> rootParts = components(platform::normalizeSlashes(candidate.path));
        bool climbs = false;
        for (const std::string& r : rootParts) climbs = climbs || r == ".." || r == ".";
        if (climbs || rootParts.size() + 1 > parts.size()) continue;
        if (!std::equal(rootParts.begin(), rootParts.end(), parts.begin())) continue;
        if (!root || rootParts.size() > depth) {
            depth = rootParts.size();
            root = &candidate;
        }
    }
    return root;
}

std::string resolvedPath(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// `parts` with its shortest leading part that resolves to where a root resolves replaced by that
// root's own components; empty when no leading part does.
std::vector<std::string> throughResolvedRoot(const std::vector<Root>& roots,
                                             const std::vector<std::string>& parts) {
    std::vector<std::pair<std::string, std::string>> resolvedRoots;  // resolved, as configured
    for (const Root& root : roots) {
        std::string real = resolvedPath(root.path);
        if (!real.empty()) resolvedRoots.emplace_back(std::move(real), root.path);
    }
    std::string prefix;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        prefix += "/" + parts[i];
        const std::string real = resolvedPath(prefix);
        if (real.empty()) break;  // a longer part resolves no better
        for (const auto& [resolved, root] : resolvedRoots) {
            if (real != resolved) continue;
            std::vector<std::string> out = components(platform::normalizeSlashes(root));
            out.insert(out.end(), parts.begin() + static_cast<std::ptrdiff_t>(i + 1), parts.end());
            return out;
        }
    }
    return {};
}

}  // namespace

bool RecordMonitor::isSafeLevel(const std::string& level) {
    return platform::isSinglePathComponent(level) && !hasControl(level);
}

bool RecordMonitor::givenTarget(const std::string& given, const char* extension, recfiles::Target& out) {
    if (given.size() > kMaxGivenPath) {
        ZV_LOG_ERROR("given path of %zu characters refused (at most %zu)", given.size(), kMaxGivenPath);
        return false;
    }
    const std::string path = platform::normalizeSlashes(given);
    if (hasControl(path) || path.empty() || path.front() != '/' || !endsWith(path, extension)) {
        ZV_LOG_ERROR("given path %s refused: not an absolute %s file name", path.c_str(), extension);
        return false;
    }
    const std::vector<std::string> parts = components(path);
    for (const std::string& part : parts) {
        if (part == ".." || part == ".") {
            ZV_LOG_ERROR("given path %s refused: it climbs up", path.c_str());
            return false;
        }
    }
    const std::vector<Root> roots = recordRoots();
    std::size_t depth = 0;
    std::vector<std::string> way = parts;
    const Root* root = longestRoot(roots, way, depth);
    if (!root) {
        // An install or root reached through a link: the shortest leading part of the path that
        // resolves to a root stands for it. Only that part is resolved, never a level below a root.
        way = throughResolvedRoot(roots, parts);
        if (!way.empty()) root = longestRoot(roots, way, depth);
        if (!root) {
            ZV_LOG_ERROR("given path %s refused: outside the program directory and the record roots",
                         path.c_str());
            return false;
        }
    }
    out.root = root->path;
    out.makeRoot = root->made;
    out.levels.assign(way.begin() + static_cast<std::ptrdiff_t>(depth), way.end() - 1);
    out.name = way.back();
    return true;
}

bool RecordMonitor::makeRecordTarget(const JsonObject* req, recfiles::Target& out) {
    if (!req) return false;
    const std::string given = req->getBodyString("filePath_record");
    if (!given.empty()) return givenTarget(given, ".mp4", out);
    const std::string project = projectNo();
    const std::string date = req->getBodyString("eventDate");
    const std::string eventId = req->getBodyString("eventId");
    const std::string fileName = req->getBodyString("fileName");
    // Empty levels are left out; the event id and the file name are needed.
    for (const std::string* level : {&project, &date}) {
        if (!level->empty() && !isSafeLevel(*level)) {
            ZV_LOG_ERROR("clip path refused: level \"%s\" is not a single folder name", level->c_str());
            return false;
        }
    }
    if (!isSafeLevel(eventId) || !isSafeLevel(fileName + ".mp4") || fileName.empty()) {
        ZV_LOG_ERROR("clip path refused: event id \"%s\" or file name \"%s\" unusable", eventId.c_str(),
                     fileName.c_str());
        return false;
    }
    if (g_appDir.empty()) return false;
    out.root = platform::joinPath(g_appDir, "video");
    out.makeRoot = true;
    out.levels.clear();
    for (const std::string* level : {&project, &date, &eventId})
        if (!level->empty()) out.levels.push_back(*level);
    out.name = fileName + ".mp4";
    return true;
}

bool RecordMonitor::makeSnapTarget(const SnapPicMsg& req, recfiles::Target& out) {
    if (!req.snapPath.empty()) return givenTarget(req.snapPath, ".jpeg", out);
    const std::string project = projectNo();
    for (const std::string* level : {&req.eventType, &project, &req.eventDate}) {
        if (!level->empty() && !isSafeLevel(*level)) {
            ZV_LOG_ERROR("snapshot path refused: level \"%s\" is not a single folder name", level->c_str());
            return false;
        }
    }
    if (!isSafeLevel(req.eventId)) {
        ZV_LOG_ERROR("snapshot path refused: event id \"%s\" unusable", req.eventId.c_str());
        return false;
    }
    if (g_appDir.empty()) return false;
    out.root = platform::joinPath(g_appDir, "pic");
    out.makeRoot = true;
    out.levels.clear();
    for (const std::string* level : {&req.eventType, &project, &req.eventDate, &req.eventId})
        if (!level->empty()) out.levels.push_back(*level);
    out.name = req.eventId + "_QK.jpeg";
    return true;
}

std::string RecordMonitor::makeRecordPath(const JsonObject* req) {
    recfiles::Target t;
    return makeRecordTarget(req, t) ? t.path() : std::string();
}

std::string RecordMonitor::makeSnapPath(const SnapPicMsg& req) {
    recfiles::Target t;
    return makeSnapTarget(req, t) ? t.path() : std::string();
}

std::int64_t RecordMonitor::minFreeBytes() {
    const std::string text = platform::ini::getString(cfgIniPath(), "file_path_info", "record_min_free_mb");
    long long mb = kDefaultMinFreeMb;
    if (!text.empty()) {
        char* end = nullptr;
        errno = 0;
        const long long v = std::strtoll(text.c_str(), &end, 10);
        if (errno != 0 || end == text.c_str() || v < 0 || v > (1LL << 30)) {
            ZV_LOG_ERROR("record_min_free_mb \"%s\" out of range: %lld MB kept", text.c_str(), mb);
        } else {
            mb = v;
        }
    }
    return static_cast<std::int64_t>(mb) << 20;
}

namespace {

// Never destroyed: walks that outlive the stop hold their own state, and an exit destroys nothing here.
recfiles::PartFileSweep& leftPartSweep() {
    static auto* sweep = new recfiles::PartFileSweep;
    return *sweep;
}

}  // namespace

void RecordMonitor::startLeftPartFileRemoval() {
    std::vector<std::pair<std::string, bool>> roots;
    for (const Root& root : recordRoots()) {
        // The program directory itself holds the program's own files: only its video/ and pic/.
        if (root.path == g_appDir) continue;
        roots.emplace_back(root.path, root.made);
    }
    leftPartSweep().start(roots);
}

void RecordMonitor::stopLeftPartFileRemoval() {
    leftPartSweep().stop();
}

bool RecordMonitor::hasFreeSpaceFor(const recfiles::Target& target) {
    const std::int64_t free = recfiles::freeBytesOnWay(target);
    return free < 0 || free >= minFreeBytes();  // unknown: the open tells
}

}  // namespace zvmg
