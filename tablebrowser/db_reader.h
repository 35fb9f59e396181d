#pragma once
// What the table browser reads from a SQLite file. Every query (a page of rows at most) runs to its end
// and its statement is finalized before the call returns, so the browser never holds a read transaction (or a
// lock) while the operator looks at the result: the running gateway can write at any time.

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

// Opens an existing regular file read-only (nothing is created), with the busy time-out. The connection
// refuses every change (query_only). Null when the path names no regular file or SQLite
// cannot open it.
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

// How much of one cell a page holds (characters of a text, bytes of a blob); the rest is read only on
// demand.
inline constexpr int kCellChars = 1024;
// How much of one value is read on demand.
inline constexpr int kWholeValueChars = 16 * 1024 * 1024;

// How a read ended.
enum class ReadStatus { Done, Failed, Cancelled, NoMemory };

// The rows of one table, or of those whose `filterColumn` equals `filterValue`, read page by page.
struct RowSource {
    std::string table;
    std::vector<std::string> columns;  // the shown ones: hidden and generated columns are never read
    std::optional<std::string> filterColumn;
    std::string filterValue;
    // The table's row id under a name no column takes; empty when the table has none (rows are then
    // counted through, by offset).
    std::string key;
};

// The row id's name for `table` ("rowid", "_rowid_" or "oid", whichever no column takes); empty for a
// table without row id.
std::string rowKey(sqlite3* db, const std::string& table);

struct Cell {
    std::optional<std::string> text;  // null: NULL
    long long length = 0;             // of the whole value, in characters (text) or bytes (blob)
    bool cut = false;                 // text holds only the first part
};

struct Page {
    std::vector<long long> positions;  // row id, or offset of the row, per row
    std::vector<std::vector<Cell>> rows;
};

// Up to `limit` rows after the row at position `after` (none: from the first row), each cell cut to
// `cellChars`. A position is the row id, or for a table without one the row's index. The statement is
// finished when it returns.
ReadStatus readPage(sqlite3* db, const RowSource& source, std::optional<long long> after, int limit,
                    int cellChars, Page& out);
// One cell of the row at `position` (as readPage gave it), up to `maxChars`.
ReadStatus readCell(sqlite3* db, const RowSource& source, long long position, std::size_t column,
                    int maxChars, Cell& out);

}  // namespace tablebrowser
