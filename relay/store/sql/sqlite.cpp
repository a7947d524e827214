// The embedded backend: one SQLite file in the state directory, in WAL mode.
#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "relay/store/sql/connections.hpp"

namespace tarvello::relay {
namespace {

// The database holds e-mail addresses and live device codes: it is the
// owner's alone, whatever the umask. SQLite gives its -wal and -shm files
// the database file's mode when it makes them; files an earlier version made
// readable are narrowed too. By path only: opening and closing the file here
// would drop the locks SQLite holds on it in this process.
void ownerOnly(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) (void)::chmod((path + suffix).c_str(), 0600);
}

class SqliteConnection final : public SqlConnection {
public:
    ~SqliteConnection() override { sqlite3_close_v2(db_); }

    static Result<std::unique_ptr<SqliteConnection>> open(const std::string& path) {
        auto c = std::unique_ptr<SqliteConnection>(new SqliteConnection);
        int rc = sqlite3_open_v2(path.c_str(), &c->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK)
            return Fail(fmt::format("cannot open database {}: {}", path,
                                    c->db_ ? sqlite3_errmsg(c->db_) : sqlite3_errstr(rc)));
        ownerOnly(path);
        sqlite3_busy_timeout(c->db_, 10000);
        // WAL keeps readers off the writers' backs; NORMAL sync survives a
        // killed process (the log is in the file system) at one fsync per
        // checkpoint instead of one per commit.
        for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"})
            if (auto r = c->query(pragma, {}); !r) return Fail(r.error());
        return c;
    }

    Result<std::vector<SqlRow>> query(const std::string& sql, const std::vector<SqlValue>& params) override {
        conflict_ = false;
        std::vector<SqlRow> rows;
        const char* tail = sql.c_str();
        const char* end = tail + sql.size();
        // Several statements run one after another; parameters go to the first.
        for (bool first = true; tail < end; first = false) {
            sqlite3_stmt* stmt = nullptr;
            int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &stmt, &tail);
            if (rc != SQLITE_OK) return failure(rc);
            if (!stmt) break;  // only white space or comments were left
            struct Finalize {
                sqlite3_stmt* s;
                ~Finalize() { sqlite3_finalize(s); }
            } finalize{stmt};
            if (first) {
                for (std::size_t i = 0; i < params.size(); ++i) {
                    int at = static_cast<int>(i + 1);
                    if (auto* n = std::get_if<std::int64_t>(&params[i])) rc = sqlite3_bind_int64(stmt, at, *n);
                    else if (auto* s = std::get_if<std::string>(&params[i]))
                        rc = sqlite3_bind_text(stmt, at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
                    else rc = sqlite3_bind_null(stmt, at);
                    if (rc != SQLITE_OK) return failure(rc);
                }
            }
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
                SqlRow row;
                for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i) {
                    if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
                        row.emplace_back();
                    } else {
                        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                        row.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
                    }
                }
                rows.push_back(std::move(row));
            }
            if (rc != SQLITE_DONE) return failure(rc);
        }
        return rows;
    }

    Result<void> beginExclusive() override {
        if (auto r = query("BEGIN IMMEDIATE", {}); !r) return Fail(r.error());
        return {};
    }

    bool lastFailureWasConflict() const override { return conflict_; }

private:
    SqliteConnection() = default;

    std::unexpected<Error> failure(int rc) {
        conflict_ = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
        return Fail(fmt::format("database: {}", sqlite3_errmsg(db_)));
    }

    sqlite3* db_ = nullptr;
    bool conflict_ = false;
};

}  // namespace

Result<std::unique_ptr<SqlConnection>> openSqlite(const std::string& path) {
    auto c = SqliteConnection::open(path);
    if (!c) return Fail(c.error());
    return std::unique_ptr<SqlConnection>(std::move(*c));
}

}  // namespace tarvello::relay
