#pragma once
// The program directory: where the running executable lies. Files the programs keep next to
// themselves (cfg.ini, gwstore.db, log/, recordings) are addressed from it.

#include <string>

namespace platform {

// Directory of the running executable with its trailing "/"; empty when it cannot be read.
std::string programDir();
// The same without the trailing "/" ("/" itself stays "/").
std::string programDirNoSlash();
// Full path of the running executable; empty when it cannot be read.
std::string executablePath();

// Tests point the program directory elsewhere; an empty text goes back to the executable's directory.
void setProgramDir(const std::string& dir);

// Joins a directory and a name with exactly one "/" between them.
std::string joinPath(const std::string& dir, const std::string& name);
// Turns "\" into "/" (paths read from messages).
std::string normalizeSlashes(std::string path);
// True for a single path component: not empty, not "." or "..", no "/", "\" or NUL.
bool isSinglePathComponent(const std::string& name);
// Creates a directory and its parents (mode 0755); true when it exists afterwards.
bool makeDirs(const std::string& dir);
// Opens `path` only when it is a regular file: the open itself never waits (O_NONBLOCK, so a FIFO or
// device cannot block the caller), then fstat must show a regular file. `flags` are open(2) flags
// (O_CLOEXEC is always added, O_NONBLOCK is cleared again after the check). The descriptor, or -1
// with errno set (ENOENT when missing, EINVAL when it is something other than a regular file).
int openRegularFile(const std::string& path, int flags, unsigned mode = 0);

enum class FileRead { Read, Missing, NotRegular, Failed };
// Reads a whole regular file into `out` (cleared first). Anything but a regular file is not read.
FileRead readRegularFile(const std::string& path, std::string& out);

// Replaces a file's content through a temp file in the same directory and rename, so a reader sees
// the old or the new text, never half of it. A new file gets `mode` (less the umask). A file replaced
// keeps its owner and group, and its mode within `mode` (bits the file has that `mode` lacks are
// dropped). When `path` is a symbolic link, the link stays and its target is replaced in the target's
// folder, keeping the target's owner, group and exact mode; a link to nothing or to anything but a
// regular file is refused. A writer that may not give the file its owner or group (not root) writes it
// all the same: the file becomes the writer's, keeps its group when the writer belongs to it, and keeps
// its mode within `mode` (one log line per file). 0 on success, -1 on failure (logged; errno says why).
int writeFileAtomically(const std::string& path, const std::string& text, unsigned mode);

// How setPropertyLines tells the lines of its key: `Exact` as log4cplus reads a key (the name followed by
// '=', ':', a blank or the line's end), `Prefix` every line that begins with the name (a longer key too).
enum class KeyMatch { Exact, Prefix };

struct PropertyLines {
    FileRead read = FileRead::Missing;
    int writeError = 0;  // errno of a rewrite that could not be written; 0 when written or unchanged
    std::string text;    // the file's lines with the key's value (also when they could not be written)
};

// Gives every line of the properties file `path` that names `key` (blanks before it allowed) the text
// "<key>=<value>", and keeps every other line whole, whatever its length; the file is written
// (atomically, as above, keeping its mode) only when that changes it. A missing file stays missing and
// anything but a regular file is left alone: `read` says which.
PropertyLines setPropertyLines(const std::string& path, const std::string& key, const std::string& value,
                               KeyMatch match);

}  // namespace platform
