#pragma once
// Files of the recorder below a root folder (video/, pic/, the program directory or a record root): every
// level is opened with openat(O_DIRECTORY | O_NOFOLLOW) from the root's descriptor, so a link planted at any
// level leads nowhere; each writer creates its own "<name>.<random>.part" (O_CREAT | O_EXCL |
// O_NOFOLLOW) in its folder and gives it its final name relative to the same descriptor, never
// replacing a finished file of another writer.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zvmg::recfiles {

// Owns one descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Where a file goes: a root given by configuration (links in it are followed), the folder levels
// below it (single components, taken from commands) and the file name.
struct Target {
    std::string root;
    std::vector<std::string> levels;
    std::string name;
    // The root is the program directory's video/ or pic/: made (0755) in the folder above it when
    // missing, like a level.
    bool makeRoot = false;
    // The whole path, for log lines and as the key that merges requests for one file.
    std::string path() const;
};

// An opened folder of a target, with the descriptors of the levels above it and the levels this
// open made, so a writer that gives up leaves no empty folder behind.
class Folder {
  public:
    // Opens the root and each level, making missing levels (mode 0755) when `make` (a missing root
    // too with `makeRoot`). 0, or -1 with errno (ELOOP / ENOTDIR for a link or a file at a level).
    // With a floor (`minFreeBytes` > 0): -2 (errno ENOSPC, nothing made) when the file system of the
    // deepest existing folder on the way has less free space.
    int open(const Target& target, bool make, std::int64_t minFreeBytes = 0);
    int fd() const { return chain_.empty() ? -1 : chain_.back().get(); }
    // Removes the levels this open made, deepest first, as far as they are empty.
    void removeMadeLevels();

  private:
    std::vector<Fd> chain_;  // root (after the folder above it when this open made it), one per level
    std::vector<std::string> names_;
    std::size_t firstMade_ = SIZE_MAX;
};

// A file being written in its folder under a temporary name of its own, locked (flock) by its writer
// before any other process can find it by that name: made unnamed (O_TMPFILE), locked and linked in;
// where the file system cannot do that, made under its name, locked, and kept only while the name is
// still the locked file (a new name otherwise). A clean-up removes only part files it can lock.
class PartFile {
  public:
    PartFile() = default;
    ~PartFile();
    PartFile(PartFile&&) noexcept = default;
    PartFile& operator=(PartFile&&) noexcept;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // Opens the target's folder (making it) and creates the temporary file, again (a few times) when a
    // folder on the way was removed before the file was held (the upload service and the clean-up
    // remove emptied folders), whatever error the file made in it gave. 0 or -1 (errno; ENOENT when the
    // folder was removed in every attempt); -2 below the free-space floor (Folder::open).
    int create(const Target& target, unsigned mode = 0644, std::int64_t minFreeBytes = 0);
    int fd() const { return file_.get(); }
    bool isOpen() const { return file_.valid(); }
    const Folder& folder() const { return folder_; }
    const std::string& finalPath() const { return finalPath_; }
    // Gives the file its final name; the descriptor stays open for reading (copies). 0; -1 (errno
    // EEXIST: a file of that name is there and is kept); the temporary file is removed on failure.
    int commit();
    // Removes the temporary file and the folders made for it; closes the descriptor.
    void abort();

  private:
    Folder folder_;
    Fd file_;
    std::string name_;
    std::string partName_;
    std::string finalPath_;
    bool committed_ = false;
};

// Free bytes of the file system of the deepest existing folder on the target's way (the target's
// folder once it exists): the root, then the levels opened without following links as far as they
// go, measured on the last descriptor; a missing root that is made is measured on the folder above
// it. -1 when even that cannot be opened.
std::int64_t freeBytesOnWay(const Target& target);

// Writes all of `data` at the descriptor's position. false on error (errno).
bool writeAll(int fd, const char* data, std::size_t len);
// Writes a whole file to `target` through a part file. 0, or -1 (logged); -2 below the free-space
// floor (not logged: the caller tells whose file it was).
int writeWholeFile(const Target& target, const char* data, std::size_t len, std::int64_t minFreeBytes = 0);
// Copies the readable descriptor `source` (from offset 0) to `target` through a part file; a file
// that is already there is kept (-1). 0 or -1 (logged); -2 below the free-space floor (not logged).
int copyToTarget(int source, const Target& target, std::int64_t minFreeBytes = 0);

// True for the name of a part file a writer here makes: "<final name>.<16 lowercase hex digits>.part",
// the final name a clip's or a snapshot's (".mp4", ".jpeg").
bool isPartFileName(const std::string& name);

// Removes the part files writers stopped before their end (a killed process) left below `root`: regular
// files of that name only, never one a live writer holds, every level opened without following links
// (the root itself may be one) down to a bounded depth. Each removal is logged. With `pruneFolders`,
// a folder that held nothing else goes too (the root stays). Stops early when `stopping` says so.
// The number of files removed.
int removeLeftPartFiles(const std::string& root, bool pruneFolders, const std::function<bool()>& stopping);

// removeLeftPartFiles run aside, so that no start, recording or stop waits for a walk of every kept
// clip or for a root that does not answer: each root is walked on a thread of its own that nobody joins,
// at the lowest CPU and I/O priority and paced, logging "removal of left part files below <root> ended:
// <n> removed" at its end. After stop() no walk logs or goes on to another entry; a walk blocked on a
// root that does not answer stays blocked (owning all it uses) until the root answers or the process
// ends.
class PartFileSweep {
  public:
    PartFileSweep() = default;
    ~PartFileSweep();
    PartFileSweep(const PartFileSweep&) = delete;
    PartFileSweep& operator=(const PartFileSweep&) = delete;

    // Starts one walk per root (its path, whether emptied folders go too), after stopping the walks of
    // an earlier start; returns at once. The number of walks started (a root without a thread is logged).
    int start(const std::vector<std::pair<std::string, bool>>& roots);
    void stop();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// Tests: part files made under their names (the way of file systems without unnamed files).
void setUnnamedPartFilesForTest(bool on);
// Tests: called with the file's path in each attempt of PartFile::create, once its folder is open and
// before its part file is made.
void setBeforePartFileForTest(void (*hook)(const std::string& path));

}  // namespace zvmg::recfiles
