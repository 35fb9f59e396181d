#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

#include "platform/log.h"
#include "platform/sync/mutex.h"

namespace platform {
namespace {

platform::Mutex g_mutex;
std::string g_override GUARDED_BY(g_mutex);

// Files whose owner or group a write could not keep, reported once each.
platform::Mutex g_reportedMutex;
std::set<std::string> g_reported GUARDED_BY(g_reportedMutex);

bool firstReport(const std::string& path) {
    platform::MutexLock lock(g_reportedMutex);
    if (g_reported.count(path)) return false;
    // Bounded: a process writes a handful of files.
    if (g_reported.size() >= 256) g_reported.clear();
    g_reported.insert(path);
    return true;
}

}  // namespace

std::string executablePath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf - 1)) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string programDir() {
    {
        platform::MutexLock lock(g_mutex);
        if (!g_override.empty()) return g_override;
    }
    std::string exe = executablePath();
    auto slash = exe.rfind('/');
    if (slash == std::string::npos) return {};
    return exe.substr(0, slash + 1);
}

std::string programDirNoSlash() {
    std::string dir = programDir();
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

void setProgramDir(const std::string& dir) {
    platform::MutexLock lock(g_mutex);
    g_override = dir;
    if (!g_override.empty() && g_override.back() != '/') g_override += '/';
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string normalizeSlashes(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

bool isSinglePathComponent(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

bool makeDirs(const std::string& dir) {
    if (dir.empty()) return false;
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int openRegularFile(const std::string& path, int flags, unsigned mode) {
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EISDIR || errno == ENXIO) errno = EINVAL;  // a directory, or a FIFO without reader
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

FileRead readRegularFile(const std::string& path, std::string& out) {
    out.clear();
    int fd = openRegularFile(path, O_RDONLY);
    if (fd < 0) {
        if (errno == ENOENT) return FileRead::Missing;
        return errno == EINVAL ? FileRead::NotRegular : FileRead::Failed;
    }
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            out.clear();
            return FileRead::Failed;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return FileRead::Read;
}

int writeFileAtomically(const std::string& path, const std::string& text, unsigned mode) {
    static std::atomic<unsigned> counter{0};
    // A symbolic link stays: the text goes to the file it points to, so an operator who keeps the file
    // elsewhere never ends up with two copies that differ.
    std::string target = path;
    struct stat st {};
    const bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (link) {
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real) {
            const int err = errno;
            ZV_LOG_ERROR("refused to write %s: it is a symbolic link whose target cannot be used (%s)",
                         path.c_str(), std::strerror(err));
            errno = err;
            return -1;
        }
        target = real;
        std::free(real);
        if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            ZV_LOG_ERROR("refused to write %s: it is a symbolic link to %s, which is not a regular file",
                         path.c_str(), target.c_str());
            errno = EINVAL;
            return -1;
        }
    }
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        const int err = errno;
        ZV_LOG_ERROR("cannot write %s: folder %s: %s", path.c_str(), dir.c_str(), std::strerror(err));
        errno = err;
        return -1;
    }
    // The file replaced keeps its owner and group, so its owner can still edit it (where this process
    // may give them, see below). A link's target keeps its mode exactly; a plain file keeps its own mode
    // within what the caller asks for (a private file's caller never gets a wider one).
    struct stat old {};
    const bool replaces =
        ::fstatat(dirFd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
    const unsigned asked = mode;
    if (replaces) mode = link ? old.st_mode & 07777 : old.st_mode & mode & 07777;
    std::string tmp = name + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
    auto fail = [&](const char* what, int fd) {
        const int err = errno;
        ZV_LOG_ERROR("cannot %s %s/%s: %s", what, dir.c_str(), tmp.c_str(), std::strerror(err));
        if (fd >= 0) ::close(fd);
        ::unlinkat(dirFd, tmp.c_str(), 0);
        ::close(dirFd);
        errno = err;
        return -1;
    };
    // Private until it has its owner and mode.
    int fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      replaces ? 0600 : mode);
    if (fd < 0) {
        const int err = errno;
        ZV_LOG_ERROR("cannot create %s/%s: %s", dir.c_str(), tmp.c_str(), std::strerror(err));
        ::close(dirFd);
        errno = err;
        return -1;
    }
    if (replaces) {
        struct stat made {};
        if (::fstat(fd, &made) != 0) return fail("read the owner of", fd);
        if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
            ::fchown(fd, old.st_uid, old.st_gid) != 0) {
            // A writer without the right to give files away (not root) still writes: the file becomes
            // its own, in the old group when it belongs to that group, and never gets more of the old
            // mode than the caller asks for.
            if (errno != EPERM) return fail("give the owner of the file it replaces to", fd);
            if (made.st_gid != old.st_gid && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0)
                made.st_gid = old.st_gid;
            mode = old.st_mode & asked & 07777;
            if (firstReport(target))
                ZV_LOG_INFO(
                    "%s is written as owner %u group %u mode %04o (it was owner %u group %u mode "
                    "%04o): this user may not keep its owner or group",
                    target.c_str(), static_cast<unsigned>(made.st_uid), static_cast<unsigned>(made.st_gid),
                    mode, static_cast<unsigned>(old.st_uid), static_cast<unsigned>(old.st_gid),
                    static_cast<unsigned>(old.st_mode & 07777));
        }
        // After the owner: a change of owner may clear set-id bits. Exactly, whatever the umask.
        if (::fchmod(fd, mode) != 0) return fail("set the mode of", fd);
    }
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("write", fd);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("flush", fd);
    if (::close(fd) != 0) return fail("flush", -1);
    if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
        const int err = errno;
        ZV_LOG_ERROR("cannot replace %s: %s", target.c_str(), std::strerror(err));
        ::unlinkat(dirFd, tmp.c_str(), 0);
        ::close(dirFd);
        errno = err;
        return -1;
    }
    ::close(dirFd);
    return 0;
}

PropertyLines setPropertyLines(const std::string& path, const std::string& key, const std::string& value,
                               KeyMatch match) {
    PropertyLines r;
    std::string original;
    r.read = readRegularFile(path, original);
    if (r.read != FileRead::Read) return r;
    // log4cplus ends a key at '=', ':' or a blank, so "File" never names "FilenamePattern".
    auto names = [&](std::string_view body) {
        if (body.substr(0, key.size()) != key) return false;
        if (match == KeyMatch::Prefix || body.size() == key.size()) return true;
        const char next = body[key.size()];
        return next == '=' || next == ':' || next == ' ' || next == '\t' || next == '\r';
    };
    std::size_t pos = 0;
    while (pos < original.size()) {
        const std::size_t nl = original.find('\n', pos);
        std::string_view line(original.data() + pos, (nl == std::string::npos ? original.size() : nl) - pos);
        pos = nl == std::string::npos ? original.size() : nl + 1;
        const std::string_view body = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
        if (names(body))
            r.text.append(key).append("=").append(value).append("\n");
        else
            r.text.append(line).append("\n");
    }
    // The file keeps its mode (and its owner and group where this process may give them).
    if (r.text != original && writeFileAtomically(path, r.text, 0777) != 0)
        r.writeError = errno ? errno : EIO;
    return r;
}

}  // namespace platform
