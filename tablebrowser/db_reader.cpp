#include "db_reader.h"

#include <sys/stat.h>

namespace tablebrowser {

namespace {

struct StmtFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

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

std::string displayName(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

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
    out = ResultTable();
    if (!db) return false;
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK)
        return false;
    Stmt stmt(raw);
    if (!stmt) return false;
    // One statement per call: anything after it but blanks is refused.
    for (const char* p = tail; p && p < sql.data() + sql.size(); ++p)
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
    for (std::size_t i = 0; i < params.size(); ++i) {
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
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), c));
            if (text)
                row.emplace_back(
                    std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), c))));
            else
                row.emplace_back(std::nullopt);
        }
        out.rows.push_back(std::move(row));
    }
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
    if (!runQuery(db, "select name from pragma_table_info(?1)", {table}, result)) return names;
    for (auto& row : result.rows)
        if (!row.empty() && row[0]) names.push_back(*row[0]);
    return names;
}

bool tableRows(sqlite3* db, const std::string& table, ResultTable& out) {
    return runQuery(db, "select * from " + quoteIdentifier(table), {}, out);
}

bool findRows(sqlite3* db, const std::string& table, const std::string& column, const std::string& value,
              ResultTable& out) {
    return runQuery(db,
                    "select * from " + quoteIdentifier(table) + " where " + quoteIdentifier(column) + " = ?1",
                    {value}, out);
}

}  // namespace tablebrowser
