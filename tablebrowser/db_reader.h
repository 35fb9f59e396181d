#pragma once
// What the table browser reads from a SQLite file. Every query runs to its end and its statement is
// finalized before the call returns, so the browser never holds a read transaction (or a lock) while the
// operator looks at the result: the running gateway can write at any time.

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tablebrowser {

// A query's result: the column names, then the rows; a NULL value has no text.
struct ResultTable {
    std::vector<std::string> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;
};

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, SqliteCloser>;

// How long a read waits for a writer's lock before it gives up.
inline constexpr int kBusyTimeoutMs = 5000;

// Opens an existing regular file read-only (nothing is created), with the busy time-out; the connection
// also refuses every change (query_only). Null when the path names no regular file or SQLite cannot
// open it.
DbHandle openExisting(const std::string& path);

// The part of a path after its last "/" (all of it when it has none).
std::string displayName(const std::string& path);

// `name` as an SQL identifier: in double quotes, each inner double quote doubled.
std::string quoteIdentifier(std::string_view name);

// Runs exactly one statement with `params` bound as texts (?1, ?2, ...). False, with `out` empty, when the
// statement cannot be prepared or fails part way.
bool runQuery(sqlite3* db, std::string_view sql, const std::vector<std::string>& params, ResultTable& out);

// Names of the tables in the order the file lists them (the order they were created); empty when there
// is none or the file cannot be read.
std::vector<std::string> tableNames(sqlite3* db);
// Column names of a table in table order; empty on failure.
std::vector<std::string> columnNames(sqlite3* db, const std::string& table);
// Every row of a table, all columns in table order.
bool tableRows(sqlite3* db, const std::string& table, ResultTable& out);
// The rows of `table` whose `column` equals `value` exactly; the value is bound, never part of the text.
bool findRows(sqlite3* db, const std::string& table, const std::string& column, const std::string& value,
              ResultTable& out);

}  // namespace tablebrowser
