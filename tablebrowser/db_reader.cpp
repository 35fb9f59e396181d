/*
 * Reads a SQLite file for the table browser without changing it: openExisting gives a read-only,
 * query-only connection, and the query functions take its raw handle. runQuery prepares one
 * statement, binds texts and copies the whole result into a ResultTable; tableNames and
 * columnNames are built on it. readPage and readCell build SQL from a RowSource in which each
 * column becomes a truncated text plus its full length, and rows are addressed either by the key
 * rowKey finds or by their offset among the filtered rows. Stmt owns each statement, so it is
 * finalized when its function returns.
 */
#include "db_reader.h"

#include <sys/stat.h>

#include <new>

namespace tablebrowser {

namespace {

struct StmtFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// The check runs before SQLite opens the path, so a missing file or a directory gives null instead
// of reaching sqlite3_open_v2.
bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

DbHandle openExisting(const std::string& path) {
    if (path.empty() || !isRegularFile(path)) return nullptr;
    // A relative name starting with "file:" would be read as a URI by builds that allow them.
    const std::string name = path.front() == '/' ? path : "./" + path;
    sqlite3* raw = nullptr;
    // Read-only: a connection that cannot write never checkpoints or deletes the write-ahead log that
    // a running gateway still uses, whatever it believes about other users of the file.
    int rc = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // The handle is wrapped before rc is checked, because SQLite can hand back a connection even
    // when opening fails; the wrapper closes it on every early return.
    DbHandle db(raw);
    if (rc != SQLITE_OK) return nullptr;
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    // A double-quoted name that matches no column must not turn into a string literal.
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    // The browser only looks: no statement it runs may change the file.
    if (sqlite3_exec(db.get(), "PRAGMA query_only = 1", nullptr, nullptr, nullptr) != SQLITE_OK)
        return nullptr;
    return db;
}

// "/data/gw.sqlite" gives "gw.sqlite", "gw.sqlite" stays whole, and a path ending in "/" gives "".
std::string displayName(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Doubling each quote keeps the name one identifier: my"tab becomes "my""tab".
std::string quoteIdentifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

bool runQuery(sqlite3* db, std::string_view sql, const std::vector<std::string>& params, ResultTable& out) {
    // Cleared first, so every false return leaves `out` empty.
    out = ResultTable();
    if (!db) return false;
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // When sql holds only blanks or comments, prepare succeeds with a null statement, which the
    // next check refuses.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK)
        return false;
    Stmt stmt(raw);
    if (!stmt) return false;
    // One statement per call: anything after it but blanks is refused.
    for (const char* p = tail; p && p < sql.data() + sql.size(); ++p)
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
    for (std::size_t i = 0; i < params.size(); ++i) {
        // SQLITE_TRANSIENT makes SQLite take its own copy of each parameter.
        if (sqlite3_bind_text(stmt.get(), static_cast<int>(i + 1), params[i].data(),
                              static_cast<int>(params[i].size()), SQLITE_TRANSIENT) != SQLITE_OK)
            return false;
    }
    const int columns = sqlite3_column_count(stmt.get());
    for (int c = 0; c < columns; ++c) {
        const char* name = sqlite3_column_name(stmt.get(), c);
        out.columns.emplace_back(name ? name : "");
    }
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        std::vector<std::optional<std::string>> row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            // The text is fetched before its byte count, and the string is built from that count,
            // so embedded zero bytes survive; a NULL value has no text and becomes nullopt.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), c));
            if (text)
                row.emplace_back(
                    std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), c))));
            else
                row.emplace_back(std::nullopt);
        }
        out.rows.push_back(std::move(row));
    }
    // Anything other than SQLITE_DONE means the step loop stopped on an error, so the rows already
    // read are discarded.
    if (rc != SQLITE_DONE) {
        out = ResultTable();
        return false;
    }
    return true;
}

std::vector<std::string> tableNames(sqlite3* db) {
    std::vector<std::string> names;
    ResultTable result;
    if (!runQuery(db, "select name from sqlite_master where type='table'", {}, result)) return names;
    for (auto& row : result.rows)
        if (!row.empty() && row[0]) names.push_back(*row[0]);
    return names;
}

std::vector<std::string> columnNames(sqlite3* db, const std::string& table) {
    std::vector<std::string> names;
    ResultTable result;
    // The table name is bound as a value, so it is never spliced into the SQL text.
    if (!runQuery(db, "select name from pragma_table_info(?1)", {table}, result)) return names;
    for (auto& row : result.rows)
        if (!row.empty() && row[0]) names.push_back(*row[0]);
    return names;
}

std::string rowKey(sqlite3* db, const std::string& table) {
    // Every column, hidden and generated ones too: any of them may take one of the names.
    ResultTable result;
    // Names are lowered, so a column called "ROWID" also counts as taking the alias "rowid".
    if (!runQuery(db, "select lower(name) from pragma_table_xinfo(?1)", {table}, result)) return {};
    // Only the first alias that no column uses is tried: with a column "rowid", "_rowid_" is
    // tested. When it cannot be selected the result is empty and later aliases are not tried.
    for (const char* alias : {"rowid", "_rowid_", "oid"}) {
        bool taken = false;
        for (const auto& row : result.rows) taken = taken || (!row.empty() && row[0] && *row[0] == alias);
        if (taken) continue;
        sqlite3_stmt* raw = nullptr;
        // "limit 0" means preparing the statement is enough to test the alias; no row is read.
        const std::string sql =
            std::string("select ") + alias + " from " + quoteIdentifier(table) + " limit 0";
        const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
        Stmt stmt(raw);
        return rc == SQLITE_OK ? alias : std::string();
    }
    return {};
}

namespace {

// Each column adds two result columns. With columns {0, 2} and chars 80: substr("a", 1, 80),
// length("a"), substr("c", 1, 80), length("c").
std::string cellColumns(const RowSource& source, const std::vector<std::size_t>& columns, int chars) {
    std::string out;
    for (std::size_t c : columns) {
        const std::string name = quoteIdentifier(source.columns.at(c));
        if (!out.empty()) out += ", ";
        out += "substr(" + name + ", 1, " + std::to_string(chars) + "), length(" + name + ")";
    }
    return out;
}

std::string whereClause(const RowSource& source, bool keyed) {
    std::string where;
    // Parameter numbers are fixed, ?1 for the filter and ?2 for the key or offset, so callers bind
    // by number whichever clauses are present.
    if (source.filterColumn) where = quoteIdentifier(*source.filterColumn) + " = ?1";
    if (keyed) where += (where.empty() ? "" : " and ") + source.key + " > ?2";
    return where.empty() ? std::string() : " where " + where;
}

ReadStatus statusOf(int rc) {
    if (rc == SQLITE_INTERRUPT) return ReadStatus::Cancelled;
    if (rc == SQLITE_NOMEM || rc == SQLITE_TOOBIG) return ReadStatus::NoMemory;
    return ReadStatus::Failed;
}

Stmt prepare(sqlite3* db, const std::string& sql, int& rc) {
    sqlite3_stmt* raw = nullptr;
    rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    return Stmt(raw);
}

Cell readCellAt(sqlite3_stmt* stmt, int col) {
    Cell cell;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    if (text) cell.text.emplace(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
    // The full length sits in the result column right after the text, as cellColumns lays them
    // out.
    cell.length = sqlite3_column_int64(stmt, col + 1);
    return cell;
}

}  // namespace

ReadStatus readPage(sqlite3* db, const RowSource& source, std::optional<long long> after, int limit,
                    int cellChars, Page& out) {
    out = Page();
    if (!db || source.columns.empty()) return ReadStatus::Failed;
    try {
        // With a key, rows are ordered by it and paging resumes after the last key seen. Without
        // one, paging uses offsets.
        const bool keyed = !source.key.empty();
        const bool afterKey = keyed && after.has_value();
        std::vector<std::size_t> all(source.columns.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        std::string sql = "select " + (keyed ? source.key + ", " : std::string()) +
                          cellColumns(source, all, cellChars) + " from " + quoteIdentifier(source.table) +
                          whereClause(source, afterKey);
        sql += keyed ? " order by " + source.key + " limit " + std::to_string(limit)
                     : " limit " + std::to_string(limit) + " offset ?2";
        int rc;
        Stmt stmt = prepare(db, sql, rc);
        if (rc != SQLITE_OK || !stmt) return statusOf(rc);
        if (source.filterColumn)
            sqlite3_bind_text(stmt.get(), 1, source.filterValue.data(),
                              static_cast<int>(source.filterValue.size()), SQLITE_TRANSIENT);
        if (afterKey) sqlite3_bind_int64(stmt.get(), 2, *after);
        // Offsets are 0-based row indices. With no `after` the page starts at offset 0; with after
        // = 9 it starts at 10.
        if (!keyed) sqlite3_bind_int64(stmt.get(), 2, after ? *after + 1 : 0);
        // With a key, result column 0 holds the key, so cell pairs start at 1.
        const int first = keyed ? 1 : 0;
        long long position = after.value_or(-1);
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            // A position is the row's key value when keyed, and otherwise its running index, so
            // the caller can pass the last one back as `after`.
            position = keyed ? sqlite3_column_int64(stmt.get(), 0) : position + 1;
            std::vector<Cell> row;
            row.reserve(source.columns.size());
            for (std::size_t c = 0; c < source.columns.size(); ++c) {
                Cell cell = readCellAt(stmt.get(), first + 2 * static_cast<int>(c));
                // A cell is cut when its full length exceeds the characters fetched: with
                // cellChars 80, length 200 is cut and length 80 is not.
                cell.cut = cell.length > cellChars;
                row.push_back(std::move(cell));
            }
            out.positions.push_back(position);
            out.rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) {
            const ReadStatus status = statusOf(rc);
            out = Page();
            return status;
        }
        return ReadStatus::Done;
    } catch (const std::bad_alloc&) {
        out = Page();
        return ReadStatus::NoMemory;
    }
}

ReadStatus readCell(sqlite3* db, const RowSource& source, long long position, std::size_t column,
                    int maxChars, Cell& out) {
    out = Cell();
    if (!db || column >= source.columns.size()) return ReadStatus::Failed;
    try {
        const bool keyed = !source.key.empty();
        std::string sql =
            "select " + cellColumns(source, {column}, maxChars) + " from " + quoteIdentifier(source.table);
        // A keyed row is found by its key alone, so the filter is neither added nor bound. Without
        // a key the filter must match readPage's, so that offset `position` reaches the same row.
        sql += keyed ? " where " + source.key + " = ?2" : whereClause(source, false) + " limit 1 offset ?2";
        int rc;
        Stmt stmt = prepare(db, sql, rc);
        if (rc != SQLITE_OK || !stmt) return statusOf(rc);
        if (source.filterColumn && !keyed)
            sqlite3_bind_text(stmt.get(), 1, source.filterValue.data(),
                              static_cast<int>(source.filterValue.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt.get(), 2, position);
        rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE) return ReadStatus::Failed;  // the row has gone
        if (rc != SQLITE_ROW) return statusOf(rc);
        // No key column is selected here, so the text is at 0 and its length at 1.
        out = readCellAt(stmt.get(), 0);
        out.cut = out.length > maxChars;
        return ReadStatus::Done;
    } catch (const std::bad_alloc&) {
        out = Cell();
        return ReadStatus::NoMemory;
    }
}

}  // namespace tablebrowser
