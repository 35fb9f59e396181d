#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "database/database.h"
#include "platform/log.h"
#include "platform/sync/mutex.h"

namespace database {
namespace {

// Statement text of a call without parameters may carry values, so only its start is logged.
constexpr std::size_t kLoggedTextStatement = 24;

std::string shown(const char* sql, bool bound) {
    std::string s = sql ? sql : "";
    if (!bound && s.size() > kLoggedTextStatement) s = s.substr(0, kLoggedTextStatement) + "...";
    return s;
}

struct StatementDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

bool isBusy(int rc) {
    rc &= 0xff;
    return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// SQLite has no code of its own for a table the schema lacks; its prepare error says so in this form.
bool isNoSuchTable(int rc, sqlite3* db) {
    static constexpr char kText[] = "no such table:";
    return rc == SQLITE_ERROR && std::strncmp(sqlite3_errmsg(db), kText, sizeof kText - 1) == 0;
}

class SqliteDatabase final : public Database {
  public:
    explicit SqliteDatabase(int busyTimeoutMs) : busyTimeoutMs_(busyTimeoutMs) {}
    ~SqliteDatabase() override {
        platform::MutexLock lock(mutex_);
        closeLocked();
    }

    int open(const char* fileName) override {
        platform::MutexLock lock(mutex_);
        if (!fileName || fileName[0] != '/') {
            ZV_LOG_ERROR("refused to open database file \"%s\": the path is not absolute",
                         fileName ? fileName : "");
            return -1;
        }
        if (db_ && path_ == fileName) return 0;
        closeLocked();
        return openLocked(fileName);
    }

    int createTable(const char* sql) override { return run(sql, {}, false, nullptr); }
    int execute(const char* sql) override { return run(sql, {}, false, nullptr); }
    int update(const char* sql) override { return run(sql, {}, false, nullptr); }
    Rows query(const char* sql) override {
        Rows rows;
        run(sql, {}, false, &rows);
        return rows;
    }

    int execute(const char* sql, const Params& params) override { return run(sql, params, true, nullptr); }
    int update(const char* sql, const Params& params) override { return run(sql, params, true, nullptr); }
    Rows query(const char* sql, const Params& params) override {
        Rows rows;
        run(sql, params, true, &rows);
        return rows;
    }
    int query(const char* sql, const Params& params, Rows& rows) override {
        rows.clear();
        return run(sql, params, true, &rows, /*quietNoTable=*/true);
    }

    void close() override {
        platform::MutexLock lock(mutex_);
        closeLocked();
    }

    int createTables(const std::vector<std::string>& statements) override {
        platform::MutexLock lock(mutex_);
        if (!db_) {
            ZV_LOG_ERROR("database is not open");
            return -1;
        }
        // IMMEDIATE takes the write lock at once (waiting up to the busy time-out), so no other writer
        // can slip in between the statements.
        if (int rc = runLocked("BEGIN IMMEDIATE", {}, true, nullptr); rc != 0) return rc;
        for (const std::string& sql : statements) runLocked(sql.c_str(), {}, true, nullptr);
        if (int rc = runLocked("COMMIT", {}, true, nullptr); rc != 0) {
            runLocked("ROLLBACK", {}, true, nullptr);
            return rc;
        }
        return 0;
    }

    int changedRows() override {
        platform::MutexLock lock(mutex_);
        return changed_;
    }

  private:
    int openLocked(const char* fileName) REQUIRES(mutex_) {
        // Only SQLite itself may open or close the file: closing any descriptor of it drops every
        // POSIX lock this process holds on it, so the other connections would lose the locks that
        // tell another program's SQLite it is not the last user (which then deletes the write-ahead
        // log they still write to). The file is made here once, before any connection, so it gets
        // mode 0600 (SQLite would create it 0644; its journal files take the database file's mode).
        struct stat before {};
        if (int rc = prepareFile(fileName, before); rc != 0) return rc;
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(fileName, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE, nullptr);
        if (rc != SQLITE_OK) {
            ZV_LOG_ERROR("cannot open database file %s: %s", fileName, sqlite3_errstr(rc));
            sqlite3_close(db);
            return -1;
        }
        // Swapped for something else between the check and SQLite's open: not ours to use.
        struct stat after {};
        if (::stat(fileName, &after) != 0 || !S_ISREG(after.st_mode) || after.st_dev != before.st_dev ||
            after.st_ino != before.st_ino) {
            ZV_LOG_ERROR("cannot open database file %s: it was replaced while being opened", fileName);
            sqlite3_close(db);
            return -1;
        }
        db_ = db;
        path_ = fileName;
        sqlite3_busy_timeout(db_, busyTimeoutMs_);
        // Write-ahead logging lets readers (other gateway threads, the table browser) go on while one
        // connection writes; with it, NORMAL sync still keeps the file consistent after a crash.
        Rows mode;
        if (runLocked("PRAGMA journal_mode=WAL", {}, true, &mode) != 0) {
            // The file is no database, or a reader held it while the mode was to change.
            if (!isBusy(sqlite3_errcode(db_))) {
                closeLocked();
                return -1;
            }
        } else if (!mode.empty() && mode.front().begin()->second == "wal") {
            runLocked("PRAGMA synchronous=NORMAL", {}, true, nullptr);
        }
        return 0;
    }

    // Makes sure `fileName` is a regular file, creating it (mode 0600) when it is missing, without
    // keeping or closing a descriptor of an existing file. A symbolic link to a file not made yet (a
    // package's program folder linking into a data folder, at a first start) stays: the file is made
    // where it points, and SQLite opens it through the link as it does once it exists. 0 with its stat
    // in `st`, or -1 (logged).
    static int prepareFile(const char* fileName, struct stat& st) {
        std::string where = fileName;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (::stat(fileName, &st) == 0) {
                if (S_ISREG(st.st_mode)) return 0;
                ZV_LOG_ERROR("cannot open database file %s: not a regular file", fileName);
                return -1;
            }
            if (errno != ENOENT) {
                ZV_LOG_ERROR("cannot open database file %s: %s", fileName, std::strerror(errno));
                return -1;
            }
            if (!pathToMake(fileName, where)) break;
            // A new inode: no connection of this process can hold a lock on it yet, so closing this
            // descriptor drops nothing. O_EXCL: another creator wins and its file is used.
            int fd = ::open(where.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::close(fd);
            } else if (errno != EEXIST) {
                break;
            }
        }
        const int err = errno;
        if (where == fileName)
            ZV_LOG_ERROR("cannot make database file %s: %s", fileName, std::strerror(err));
        else
            ZV_LOG_ERROR("cannot make database file %s at %s, where its symbolic link points: %s", fileName,
                         where.c_str(), std::strerror(err));
        return -1;
    }

    // Where a missing `path` is made: the path itself, or the name the last of its chain of symbolic
    // links points to (relative ones from the link's folder). false with errno when the chain loops.
    static bool pathToMake(const std::string& path, std::string& out) {
        out = path;
        for (int hops = 0; hops < 40; ++hops) {
            struct stat st {};
            if (::lstat(out.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
            std::string to(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
            const ssize_t n = ::readlink(out.c_str(), to.data(), to.size());
            if (n <= 0 || static_cast<std::size_t>(n) >= to.size()) return true;  // changed meanwhile
            to.resize(static_cast<std::size_t>(n));
            if (to.front() != '/') to = out.substr(0, out.rfind('/') + 1) + to;
            out = to;
        }
        errno = ELOOP;
        return false;
    }

    void closeLocked() REQUIRES(mutex_) {
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
        path_.clear();
        changed_ = 0;
        busyStreak_ = false;
    }

    int run(const char* sql, const Params& params, bool bound, Rows* rows, bool quietNoTable = false) {
        platform::MutexLock lock(mutex_);
        return runLocked(sql, params, bound, rows, quietNoTable);
    }

    // Reads the file's schema under the busy time-out: a schema this connection read earlier is replaced
    // when another connection has changed it since. 0, kBusy or -1.
    int readSchemaLocked() REQUIRES(mutex_) {
        sqlite3_stmt* raw = nullptr;
        const int prepared = sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_master", -1, &raw, nullptr);
        Statement stmt(raw);
        if (prepared != SQLITE_OK) return isBusy(prepared) ? kBusy : -1;
        const int rc = sqlite3_step(stmt.get());
        return rc == SQLITE_ROW ? 0 : isBusy(rc) ? kBusy : -1;
    }

    // Prepares exactly one statement; anything but blanks and comments after it is refused.
    // `failure` tells why none was prepared: kBusy when another connection held the lock (reading the
    // schema needs it), kNoTable when the file holds no table of a name the statement uses, else -1.
    // kNoTable is logged unless `quietNoTable`.
    Statement prepareOne(const char* sql, bool bound, bool quietNoTable, int& failure) REQUIRES(mutex_) {
        failure = -1;
        if (!sql) {
            ZV_LOG_ERROR("no statement given");
            return nullptr;
        }
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql, -1, &raw, &tail);
        Statement stmt(raw);
        if (isNoSuchTable(rc, db_)) {
            // SQLite looks at the file's schema again only when it can take a read lock at once, so a
            // table another connection made after this one read the schema can look missing while that
            // connection writes. Read under the busy time-out, the schema says which it is.
            const std::string why = sqlite3_errmsg(db_);
            const int schema = readSchemaLocked();
            if (schema == 0) {
                raw = nullptr;
                tail = nullptr;
                rc = sqlite3_prepare_v2(db_, sql, -1, &raw, &tail);
                stmt.reset(raw);
            } else {
                failure = schema;
                if (schema != kBusy || noteBusy())
                    ZV_LOG_ERROR("statement failed (%s; the schema cannot be read again: %s): %s",
                                 why.c_str(), sqlite3_errmsg(db_), shown(sql, bound).c_str());
                return nullptr;
            }
        }
        if (rc != SQLITE_OK) {
            failure = isBusy(rc) ? kBusy : isNoSuchTable(rc, db_) ? kNoTable : -1;
            const bool logged = failure == kBusy ? noteBusy() : !(failure == kNoTable && quietNoTable);
            if (logged)
                ZV_LOG_ERROR("statement failed (%s): %s", sqlite3_errmsg(db_), shown(sql, bound).c_str());
            return nullptr;
        }
        if (!stmt) {
            ZV_LOG_ERROR("refused an empty statement");
            return nullptr;
        }
        while (tail && *tail) {
            sqlite3_stmt* next = nullptr;
            const char* after = nullptr;
            rc = sqlite3_prepare_v2(db_, tail, -1, &next, &after);
            Statement extra(next);
            if (rc != SQLITE_OK || extra || after == tail) {
                ZV_LOG_ERROR("refused a call holding more than one statement: %s", shown(sql, bound).c_str());
                return nullptr;
            }
            tail = after;
        }
        return stmt;
    }

    int bind(sqlite3_stmt* stmt, const Params& params, const char* sql, bool bound) {
        if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(params.size())) {
            ZV_LOG_ERROR("statement takes %d values, %zu given: %s", sqlite3_bind_parameter_count(stmt),
                         params.size(), shown(sql, bound).c_str());
            return -1;
        }
        for (std::size_t i = 0; i < params.size(); ++i) {
            int index = static_cast<int>(i) + 1;
            int rc;
            if (const auto* text = std::get_if<std::string>(&params[i]))
                rc = sqlite3_bind_text64(stmt, index, text->data(), text->size(), SQLITE_TRANSIENT,
                                         SQLITE_UTF8);
            else
                rc = sqlite3_bind_int64(stmt, index, std::get<std::int64_t>(params[i]));
            if (rc != SQLITE_OK) {
                ZV_LOG_ERROR("cannot bind value %d (%s): %s", index, sqlite3_errstr(rc),
                             shown(sql, bound).c_str());
                return -1;
            }
        }
        return 0;
    }

    int runLocked(const char* sql, const Params& params, bool bound, Rows* rows, bool quietNoTable = false)
        REQUIRES(mutex_) {
        if (!db_) {
            ZV_LOG_ERROR("database is not open: %s", shown(sql, bound).c_str());
            return -1;
        }
        int failure = -1;
        Statement stmt = prepareOne(sql, bound, quietNoTable, failure);
        if (!stmt) return failure;
        if (bind(stmt.get(), params, sql, bound) != 0) return -1;
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            if (!rows) continue;
            Row row;
            int columns = sqlite3_column_count(stmt.get());
            for (int c = 0; c < columns; ++c) {
                const char* name = sqlite3_column_name(stmt.get(), c);
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), c));
                int bytes = sqlite3_column_bytes(stmt.get(), c);
                row.emplace(name ? name : "", text ? std::string(text, static_cast<std::size_t>(bytes)) : "");
            }
            rows->push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) {
            if (!isBusy(rc) || noteBusy())
                ZV_LOG_ERROR("statement failed (%s): %s", sqlite3_errmsg(db_), shown(sql, bound).c_str());
            if (rows) rows->clear();
            return isBusy(rc) ? kBusy : -1;
        }
        if (busyStreak_) ZV_LOG_INFO("database %s is usable again", path_.c_str());
        busyStreak_ = false;
        changed_ = sqlite3_changes(db_);
        return 0;
    }

    // A lock held by another connection is logged once until a statement succeeds again.
    bool noteBusy() REQUIRES(mutex_) {
        bool first = !busyStreak_;
        busyStreak_ = true;
        return first;
    }

    const int busyTimeoutMs_;
    platform::Mutex mutex_;
    bool busyStreak_ GUARDED_BY(mutex_) = false;
    sqlite3* db_ GUARDED_BY(mutex_) = nullptr;
    std::string path_ GUARDED_BY(mutex_);
    int changed_ GUARDED_BY(mutex_) = 0;
};

}  // namespace

std::unique_ptr<Database> createDatabase(int busyTimeoutMs) {
    return std::unique_ptr<Database>(new (std::nothrow) SqliteDatabase(busyTimeoutMs));
}

}  // namespace database
