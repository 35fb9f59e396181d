#pragma once
// The database library: one object per user, each with its own connection to one SQLite file.
// Every call runs exactly one statement; values go in as bound parameters, never as statement text.
// Failures are logged at ERROR here, so callers only map the result to their own codes; a lock held
// by another connection is logged once until a statement of the same object succeeds again.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace database {

// One row: column name to the column's value as text (NULL reads as empty text).
using Row = std::map<std::string, std::string>;
using Rows = std::vector<Row>;

// A value bound to a "?" of the statement, in order: text or integer.
using Param = std::variant<std::string, std::int64_t>;
using Params = std::vector<Param>;

// How long a statement waits for another connection's lock before it fails.
inline constexpr int kBusyTimeoutMs = 5000;

// Result of the int-returning calls when another connection held the file's lock past the busy
// time-out: the call may succeed later.
inline constexpr int kBusy = -2;
// Result of the int-returning calls when the statement names a table the file does not hold, as read
// from the file itself (a schema this connection read before is checked again first). Every other
// failure is -1.
inline constexpr int kNoTable = -3;

class Database {
  public:
    virtual ~Database() = default;

    // Opens the file by absolute path, creating it with mode 0600 when missing. Opening the path the
    // object already has open again does nothing and answers 0; another path closes the first one.
    virtual int open(const char* fileName) = 0;
    // Runs one CREATE statement; 0 on success.
    virtual int createTable(const char* sql) = 0;
    // Runs one INSERT or DELETE statement; 0 on success.
    virtual int execute(const char* sql) = 0;
    // Closes the file; the next open starts afresh.
    virtual void close() = 0;
    // Runs one SELECT; the rows in the order the statement yields them, none on failure.
    virtual Rows query(const char* sql) = 0;
    // The same, telling a failure from no rows: 0 (also when no row matched), kBusy, kNoTable or -1;
    // `rows` holds the rows on 0 and is empty otherwise. kNoTable is left to the caller to report: the
    // table is missing from the file, which is no failure of the statement.
    virtual int query(const char* sql, const Params& params, Rows& rows) = 0;
    // Runs one UPDATE statement; 0 on success, also when it matched no row.
    virtual int update(const char* sql) = 0;

    // The same with bound parameters.
    virtual int execute(const char* sql, const Params& params) = 0;
    virtual Rows query(const char* sql, const Params& params) = 0;
    virtual int update(const char* sql, const Params& params) = 0;

    // Runs the CREATE statements in one transaction: a failing one is logged and skipped, the rest are
    // committed together, so an interrupted run never leaves part of them behind. 0 when committed,
    // kBusy when the transaction could not take the lock.
    virtual int createTables(const std::vector<std::string>& statements) = 0;

    // Rows changed by the last successful INSERT, UPDATE or DELETE of this object.
    virtual int changedRows() = 0;
};

// A new object, not yet open; null when none can be made. Tests may shorten the busy time-out.
std::unique_ptr<Database> createDatabase(int busyTimeoutMs = kBusyTimeoutMs);

}  // namespace database
