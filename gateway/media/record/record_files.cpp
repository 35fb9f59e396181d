#include "media/record/record_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/sync/callback.h"
#include "platform/sync/thread.h"

namespace zvmg::recfiles {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A root comes from configuration or is the program directory's video/ or pic/: links in its own path
// are the installer's choice (video/ on a disk of its own).
constexpr int kRootFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The folder that holds a root and the root's name in it.
bool splitRoot(const std::string& root, std::string& parent, std::string& leaf) {
    std::string r = root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    const std::size_t slash = r.rfind('/');
    if (slash == std::string::npos) return false;
    parent = slash == 0 ? "/" : r.substr(0, slash);
    leaf = r.substr(slash + 1);
    return !leaf.empty() && leaf != "." && leaf != "..";
}

constexpr std::size_t kTagBytes = 8;  // a part file's tag: twice as many lowercase hex digits
constexpr std::string_view kPartSuffix = ".part";

std::string randomTag() {
    unsigned char bytes[kTagBytes] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Never fails for 8 bytes once the pool is ready; the pid and a counter keep names apart anyway.
        static std::uint64_t counter = 0;
        const std::uint64_t v = (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++counter;
        for (std::size_t i = 0; i < kTagBytes; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

std::int64_t freeBytesOf(int fd) {
    struct statvfs st {};
    if (fd < 0 || ::fstatvfs(fd, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

// Takes the final name without replacing a file that has it.
int takeName(int dir, const std::string& from, const std::string& to) {
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing name as well.
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return -1;
    ::unlinkat(dir, from.c_str(), 0);
    return 0;
}

// A part file is its writer's before anyone can find it: a clean-up (of another gateway sharing the
// root too) removes only files it can lock, so the writer's lock must be on the file before its name
// exists, or the name must be shown to still be the locked file.
std::atomic<bool> gUnnamedFiles{true};
std::atomic<void (*)(const std::string&)> gBeforePartFile{nullptr};

// A file system without locks (flock fails for the clean-up as well, so it never removes a file there).
bool noLocksHere(int err) {
    return err == ENOLCK || err == EOPNOTSUPP;
}

// Made unnamed in `dir`, locked, then linked in under a fresh part name: nothing can reach it unlocked.
// 0; 1 when the file system cannot make or link unnamed files (the caller makes it named); -1 (errno).
int makeUnnamedHeldFile(int dir, const std::string& name, unsigned mode, Fd& file, std::string& partName) {
    Fd made(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (!made.valid()) return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? 1 : -1;
    if (::flock(made.get(), LOCK_EX | LOCK_NB) != 0 && !noLocksHere(errno)) return -1;
    const std::string viaProc = "/proc/self/fd/" + std::to_string(made.get());
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::string tagged = name + "." + randomTag() + std::string(kPartSuffix);
        int rc = ::linkat(AT_FDCWD, viaProc.c_str(), dir, tagged.c_str(), AT_SYMLINK_FOLLOW);
        if (rc != 0 && errno == ENOENT) {
            // Without /proc: the descriptor itself (where the kernel allows it to this process).
            const int err = errno;
            if (::access("/proc/self/fd", F_OK) != 0)
                rc = ::linkat(made.get(), "", dir, tagged.c_str(), AT_EMPTY_PATH);
            else
                errno = err;
        }
        if (rc == 0) {
            file = std::move(made);
            partName = std::move(tagged);
            return 0;
        }
        if (errno != EEXIST) return errno == EPERM || errno == ENOENT || errno == EOPNOTSUPP ? 1 : -1;
    }
    return -1;
}

// Whether `name` in `dir` is still the file `held` describes (not removed, nor made anew meanwhile).
bool nameIsFile(int dir, const std::string& name, const struct stat& held) {
    struct stat named {};
    return ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

// Made under its part name, then locked, and kept only when that name is still the locked file: a
// clean-up that took it in between has removed it (or will), and a new name is tried.
int makeNamedHeldFile(int dir, const std::string& name, unsigned mode, Fd& file, std::string& partName) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string tagged = name + "." + randomTag() + std::string(kPartSuffix);
        Fd made(::openat(dir, tagged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!made.valid()) {
            if (errno == EEXIST) continue;
            return -1;
        }
        if (::flock(made.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) continue;  // a clean-up holds it and removes it
            if (!noLocksHere(errno)) {
                const int err = errno;
                ::unlinkat(dir, tagged.c_str(), 0);
                errno = err;
                return -1;
            }
        }
        struct stat held {};
        if (::fstat(made.get(), &held) != 0) {
            const int err = errno;
            ::unlinkat(dir, tagged.c_str(), 0);
            errno = err;
            return -1;
        }
        if (!nameIsFile(dir, tagged, held)) continue;
        file = std::move(made);
        partName = std::move(tagged);
        return 0;
    }
    errno = EBUSY;
    return -1;
}

// The folder held by `dir` has no name left: a file made in it fails with whatever its file system says
// (ENOENT; EPERM for an unnamed file on ext4; on tmpfs the unnamed file is made and its link fails).
bool folderRemoved(int dir) {
    const int err = errno;
    struct stat st {};
    const bool removed = ::fstat(dir, &st) == 0 && st.st_nlink == 0;
    errno = err;
    return removed;
}

int makeHeldFile(int dir, const std::string& name, unsigned mode, Fd& file, std::string& partName) {
    if (gUnnamedFiles.load()) {
        const int rc = makeUnnamedHeldFile(dir, name, mode, file, partName);
        if (rc <= 0) return rc;
    }
    return makeNamedHeldFile(dir, name, mode, file, partName);
}

}  // namespace

void setUnnamedPartFilesForTest(bool on) {
    gUnnamedFiles.store(on);
}

void setBeforePartFileForTest(void (*hook)(const std::string& path)) {
    gBeforePartFile.store(hook);
}

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        reset(o.fd_);
        o.fd_ = -1;
    }
    return *this;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string Target::path() const {
    std::string p = root;
    for (const std::string& level : levels) {
        if (!p.empty() && p.back() != '/') p += '/';
        p += level;
    }
    if (!p.empty() && p.back() != '/') p += '/';
    return p + name;
}

int Folder::open(const Target& target, bool make, std::int64_t minFreeBytes) {
    chain_.clear();
    names_.clear();
    firstMade_ = SIZE_MAX;
    if (target.root.empty()) {
        errno = ENOENT;
        return -1;
    }
    // The floor is measured once, on the deepest folder that exists: the levels made below it are on
    // its file system.
    bool measured = minFreeBytes <= 0;
    auto belowFloor = [&] {
        measured = true;
        const std::int64_t free = freeBytesOf(chain_.back().get());
        if (free < 0 || free >= minFreeBytes) return false;
        errno = ENOSPC;
        return true;
    };
    Fd root(::open(target.root.c_str(), kRootFlags));
    std::string parent, leaf;
    if (!root.valid() && errno == ENOENT && make && target.makeRoot && splitRoot(target.root, parent, leaf)) {
        // Made as a plain folder, from the folder above it, which leads the chain so that a writer
        // that gives up removes it again like any level it made.
        Fd above(::open(parent.c_str(), kRootFlags));
        if (!above.valid()) return -1;
        chain_.push_back(std::move(above));
        if (!measured && belowFloor()) return -2;
        if (::mkdirat(chain_.back().get(), leaf.c_str(), 0755) == 0) {
            firstMade_ = 0;
        } else if (errno != EEXIST) {
            return -1;
        }
        names_.push_back(leaf);
        // Another writer (or the operator) may have put it there meanwhile: still a root.
        root.reset(::openat(chain_.back().get(), leaf.c_str(), kRootFlags));
        if (!root.valid()) {
            const int err = errno;
            removeMadeLevels();
            errno = err;
            return -1;
        }
    }
    if (!root.valid()) return -1;
    chain_.push_back(std::move(root));
    for (const std::string& level : target.levels) {
        const int parent = chain_.back().get();
        Fd next(::openat(parent, level.c_str(), kDirFlags));
        if (!next.valid() && errno == ENOENT && make) {
            if (!measured && belowFloor()) return -2;
            if (::mkdirat(parent, level.c_str(), 0755) == 0) {
                if (firstMade_ == SIZE_MAX) firstMade_ = names_.size();
            } else if (errno != EEXIST) {
                removeMadeLevels();
                return -1;
            }
            next.reset(::openat(parent, level.c_str(), kDirFlags));
        }
        if (!next.valid()) {
            const int err = errno;
            removeMadeLevels();
            errno = err;
            return -1;
        }
        names_.push_back(level);
        chain_.push_back(std::move(next));
    }
    return !measured && belowFloor() ? -2 : 0;
}

void Folder::removeMadeLevels() {
    if (firstMade_ == SIZE_MAX) return;
    const int err = errno;
    for (std::size_t i = names_.size(); i > firstMade_; --i) {
        if (i >= chain_.size()) continue;
        // Another writer's file keeps the level (ENOTEMPTY), and so the levels above it.
        if (::unlinkat(chain_[i - 1].get(), names_[i - 1].c_str(), AT_REMOVEDIR) != 0) break;
    }
    firstMade_ = SIZE_MAX;
    errno = err;
}

std::int64_t freeBytesOnWay(const Target& target) {
    if (target.root.empty()) return -1;
    Fd dir(::open(target.root.c_str(), kRootFlags));
    std::string parent, leaf;
    if (!dir.valid() && errno == ENOENT && target.makeRoot && splitRoot(target.root, parent, leaf)) {
        // It is made on the file system of the folder above it.
        dir.reset(::open(parent.c_str(), kRootFlags));
        return freeBytesOf(dir.get());
    }
    if (!dir.valid()) return -1;
    for (const std::string& level : target.levels) {
        Fd next(::openat(dir.get(), level.c_str(), kDirFlags));
        if (!next.valid()) break;
        dir = std::move(next);
    }
    return freeBytesOf(dir.get());
}

PartFile::~PartFile() {
    abort();
}

PartFile& PartFile::operator=(PartFile&& o) noexcept {
    if (this != &o) {
        abort();
        folder_ = std::move(o.folder_);
        file_ = std::move(o.file_);
        name_ = std::move(o.name_);
        partName_ = std::move(o.partName_);
        finalPath_ = std::move(o.finalPath_);
        committed_ = o.committed_;
        o.committed_ = true;  // nothing left to remove in the moved-from object
    }
    return *this;
}

int PartFile::create(const Target& target, unsigned mode, std::int64_t minFreeBytes) {
    abort();
    committed_ = false;
    name_ = target.name;
    finalPath_ = target.path();
    if (name_.empty() || name_.find('/') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    // A folder on the way removed while it was opened or after, before the file is held (a clean-up
    // prunes a folder it emptied, the upload service too, a writer giving up removes the levels it made):
    // open the path again, a few times, since a clean-up running alongside may do so again. A removal
    // under way still shows the removed folder by its name for a moment (its remover may be preempted
    // there), so later attempts wait a little, longer each time: 63 ms in all.
    constexpr int kAttempts = 8;
    for (int attempt = 1;; ++attempt) {
        if (attempt > 2) std::this_thread::sleep_for(std::chrono::milliseconds(1 << (attempt - 3)));
        if (const int rc = folder_.open(target, true, minFreeBytes); rc != 0) {
            if (rc == -1 && errno == ENOENT && attempt < kAttempts) continue;
            return rc;
        }
        if (auto* hook = gBeforePartFile.load()) hook(finalPath_);
        if (makeHeldFile(folder_.fd(), name_, mode, file_, partName_) == 0) return 0;
        if (errno != ENOENT && !folderRemoved(folder_.fd())) break;
        errno = ENOENT;
        if (attempt == kAttempts) break;
    }
    const int err = errno;
    folder_.removeMadeLevels();
    errno = err;
    return -1;
}

int PartFile::commit() {
    if (!file_.valid() || committed_) {
        errno = EBADF;
        return -1;
    }
    if (takeName(folder_.fd(), partName_, name_) != 0) {
        const int err = errno;
        abort();
        errno = err;
        return -1;
    }
    committed_ = true;
    return 0;
}

void PartFile::abort() {
    if (!committed_ && file_.valid()) {
        ::unlinkat(folder_.fd(), partName_.c_str(), 0);
        folder_.removeMadeLevels();
    }
    file_.reset();
    committed_ = true;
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

int writeWholeFile(const Target& target, const char* data, std::size_t len, std::int64_t minFreeBytes) {
    PartFile file;
    if (const int rc = file.create(target, 0644, minFreeBytes); rc != 0) {
        if (rc == -2) return -2;
        ZV_LOG_ERROR("cannot write %s (errno %d)", target.path().c_str(), errno);
        return -1;
    }
    if (!writeAll(file.fd(), data, len) || file.commit() != 0) {
        ZV_LOG_ERROR("writing %s failed (errno %d)%s", target.path().c_str(), errno,
                     errno == EEXIST ? ": a file of that name is kept" : "");
        return -1;
    }
    return 0;
}

int copyToTarget(int source, const Target& target, std::int64_t minFreeBytes) {
    PartFile file;
    if (const int rc = source < 0 ? -1 : file.create(target, 0644, minFreeBytes); rc != 0) {
        if (rc == -2) return -2;
        ZV_LOG_ERROR("cannot copy to %s (errno %d)", target.path().c_str(), errno);
        return -1;
    }
    std::vector<char> buf(1 << 16);
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(source, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ZV_LOG_ERROR("copy to %s: the clip cannot be read (errno %d)", target.path().c_str(), errno);
            return -1;
        }
        if (n == 0) break;
        if (!writeAll(file.fd(), buf.data(), static_cast<std::size_t>(n))) {
            ZV_LOG_ERROR("copy to %s failed (errno %d)", target.path().c_str(), errno);
            return -1;
        }
        at += n;
    }
    if (file.commit() != 0) {
        ZV_LOG_ERROR("copy to %s not completed (errno %d)%s", target.path().c_str(), errno,
                     errno == EEXIST ? ": a file of that name is kept" : "");
        return -1;
    }
    return 0;
}

bool isPartFileName(const std::string& name) {
    const std::size_t tagLen = 2 * kTagBytes;
    if (name.size() <= tagLen + 1 + kPartSuffix.size()) return false;
    if (name.compare(name.size() - kPartSuffix.size(), kPartSuffix.size(), kPartSuffix) != 0) return false;
    const std::size_t tagAt = name.size() - kPartSuffix.size() - tagLen;
    for (std::size_t i = tagAt; i < tagAt + tagLen; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
    if (name[tagAt - 1] != '.') return false;
    // The final name: a clip or a snapshot.
    const std::string_view finalName(name.data(), tagAt - 1);
    for (std::string_view ext : {std::string_view(".mp4"), std::string_view(".jpeg")})
        if (finalName.size() >= ext.size() && finalName.substr(finalName.size() - ext.size()) == ext)
            return true;
    return false;
}

namespace {

// Levels below a root the clean-up descends: a given path of 255 characters has fewer.
constexpr int kMaxPartDepth = 128;

// Removes the part file `name` in `dir` unless a live writer holds it. true when removed.
bool removePartFile(int dir, const std::string& name) {
    Fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held {};
    if (!file.valid() || ::fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode)) return false;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return false;
    // Still the file this lock is on.
    return nameIsFile(dir, name, held) && ::unlinkat(dir, name.c_str(), 0) == 0;
}

// What one walk does besides walking: whether to prune emptied folders, when to end, where its lines go.
struct Walk {
    bool pruneFolders = false;
    std::function<bool()> stopping;
    std::function<void(const std::string&)> note;
    int removed = 0;
};

// Walks the folder `dir` (owned by the caller), `shown` its path for log lines. true when it removed a
// part file (or a folder emptied so) and holds nothing any more: with `pruneFolders` the caller removes
// it, as the writer giving up would have.
bool removePartsIn(int dir, const std::string& shown, int depth, Walk& walk) {
    const int own = ::dup(dir);
    DIR* listing = own >= 0 ? ::fdopendir(own) : nullptr;
    if (!listing) {
        if (own >= 0) ::close(own);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(listing)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(listing);
    bool removedHere = false;
    std::size_t left = names.size();
    for (const std::string& name : names) {
        if (walk.stopping && walk.stopping()) return false;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string path = shown + "/" + name;
        if (S_ISDIR(st.st_mode) && depth < kMaxPartDepth) {
            // Never through a link: O_NOFOLLOW on a folder swapped for one fails.
            Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.valid() && removePartsIn(sub.get(), path, depth + 1, walk) && walk.pruneFolders &&
                ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) {
                walk.note("removed the folder " + path + ", emptied of left part files");
                removedHere = true;
                --left;
            }
        } else if (S_ISREG(st.st_mode) && isPartFileName(name) && removePartFile(dir, name)) {
            walk.note("removed the part file " + path + " that a writer stopped before its end left behind");
            ++walk.removed;
            removedHere = true;
            --left;
        }
    }
    return removedHere && left == 0;
}

int walkRoot(const std::string& root, Walk& walk) {
    // The root itself may be a link (a disk of its own); nothing below it is followed.
    Fd dir(::open(root.c_str(), kRootFlags));
    if (!dir.valid()) return 0;
    std::string shown = root;
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    removePartsIn(dir.get(), shown == "/" ? std::string() : shown, 0, walk);
    return walk.removed;
}

// Entries a walk aside looks at between two short pauses.
constexpr int kEntriesPerPause = 16;
constexpr auto kPause = std::chrono::milliseconds(1);

// The walk aside yields to everything else: the lowest CPU priority and the lowest best-effort I/O
// priority (not the idle class, which a disk kept busy by clips would never serve).
void lowerOwnPriority() {
    const pid_t self = ::gettid();
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(self), 19);
    constexpr int kWhoThread = 1;  // IOPRIO_WHO_PROCESS: a thread id names that thread
    constexpr int kClassBestEffort = 2;
    constexpr int kClassShift = 13;
    constexpr int kLowest = 7;
    ::syscall(SYS_ioprio_set, kWhoThread, self, (kClassBestEffort << kClassShift) | kLowest);
    ::pthread_setname_np(::pthread_self(), "rec-cleanup");
}

}  // namespace

int removeLeftPartFiles(const std::string& root, bool pruneFolders, const std::function<bool()>& stopping) {
    Walk walk;
    walk.pruneFolders = pruneFolders;
    walk.stopping = stopping;
    walk.note = [](const std::string& line) { ZV_LOG_INFO("%s", line.c_str()); };
    return walkRoot(root, walk);
}

// Shared by the sweep and its walks, which may outlive it (a root that does not answer): the gate's
// close is the stop, and every line goes out through it, so none follows the stop.
struct PartFileSweep::State {
    platform::CallGate gate;
};

PartFileSweep::~PartFileSweep() {
    stop();
}

int PartFileSweep::start(const std::vector<std::pair<std::string, bool>>& roots) {
    stop();
    state_ = std::make_shared<State>();
    int started = 0;
    for (const auto& [root, prune] : roots) {
        const bool ok = platform::startDetached([s = state_, root = root, prune = prune] {
            lowerOwnPriority();
            Walk walk;
            walk.pruneFolders = prune;
            walk.stopping = [s, seen = 0]() mutable {
                if (++seen % kEntriesPerPause == 0) std::this_thread::sleep_for(kPause);
                return s->gate.closed();
            };
            walk.note = [s](const std::string& line) {
                s->gate.exclusive([&] { ZV_LOG_INFO("%s", line.c_str()); });
            };
            const int removed = walkRoot(root, walk);
            s->gate.exclusive([&] {
                ZV_LOG_INFO("removal of left part files below %s ended: %d removed", root.c_str(), removed);
            });
        });
        if (ok)
            ++started;
        else
            ZV_LOG_ERROR("no thread to remove the left part files below %s: they stay until the next start",
                         root.c_str());
    }
    return started;
}

void PartFileSweep::stop() {
    if (state_) state_->gate.close();
    state_.reset();
}

}  // namespace zvmg::recfiles
