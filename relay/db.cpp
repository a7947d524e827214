/*
 * Runs SQL on SQLite or PostgreSQL behind one connection interface. Database::open picks the
 * backend from the address, opens the connections, wraps them in Tagged and hands them to a Pool;
 * query and transaction each borrow one for the length of the call. A connection has one borrower
 * at a time, and its unlocked state, such as conflict_, depends on that. When a transaction fails,
 * that flag decides whether its body is run again.
 */
#include "relay/db.hpp"

#include "relay/store/errors.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <libpq-fe.h>
#include <sqlite3.h>

namespace tarvello::relay {

// all_ owns the connections for the pool's whole life; free_ holds plain pointers to those not
// lent out. A Lease refers to the pool, so the pool must outlive it.
class Database::Pool {
public:
    explicit Pool(std::vector<std::unique_ptr<SqlConnection>> conns) : all_(std::move(conns)) {
        for (auto& c : all_) free_.push_back(c.get());
    }

    // Lends one connection for the lifetime of the lease.
    class Lease {
    public:
        Lease(Pool& p, SqlConnection* c) : pool_(p), conn_(c) {}
        // A copy would put the same connection into free_ twice and lend it to two threads. take()
        // can still return a Lease by value, because it is built directly in the caller's
        // variable.
        Lease(const Lease&) = delete;
        ~Lease() {
            std::lock_guard lock(pool_.mu_);
            pool_.free_.push_back(conn_);
            pool_.cv_.notify_one();
        }
        SqlConnection& operator*() const { return *conn_; }

    private:
        Pool& pool_;
        SqlConnection* conn_;
    };

    Lease take() {
        std::unique_lock lock(mu_);
        // Waits without a time limit while every connection is lent out. A thread that already
        // holds a lease must not take another: in a pool of one it would wait for itself.
        cv_.wait(lock, [&] { return !free_.empty(); });
        SqlConnection* c = free_.back();
        free_.pop_back();
        return Lease(*this, c);
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<SqlConnection>> all_;
    std::vector<SqlConnection*> free_;
};

namespace {

// ---- SQLite -------------------------------------------------------------------

class SqliteConnection final : public SqlConnection {
public:
    ~SqliteConnection() override { sqlite3_close_v2(db_); }

    static Result<std::unique_ptr<SqliteConnection>> open(const std::string& path) {
        // Owned before it is opened, so that the destructor closes the handle on failure too:
        // SQLite can hand one back even when opening fails.
        auto c = std::unique_ptr<SqliteConnection>(new SqliteConnection);
        int rc = sqlite3_open_v2(path.c_str(), &c->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK)
            return Fail(fmt::format("cannot open database {}: {}", path,
                                    c->db_ ? sqlite3_errmsg(c->db_) : sqlite3_errstr(rc)));
        sqlite3_busy_timeout(c->db_, 10000);
        // WAL keeps readers off the writers' backs; NORMAL sync survives a
        // killed process (the log is in the file system) at one fsync per
        // checkpoint instead of one per commit.
        for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"})
            if (auto r = c->query(pragma, {}); !r) return Fail(r.error());
        return c;
    }

    Result<std::vector<SqlRow>> query(const std::string& sql, const std::vector<SqlValue>& params) override {
        // Cleared at the start of each query, so the flag speaks only of the latest one.
        conflict_ = false;
        std::vector<SqlRow> rows;
        const char* tail = sql.c_str();
        const char* end = tail + sql.size();
        // Several statements run one after another; parameters go to the first.
        for (bool first = true; tail < end; first = false) {
            sqlite3_stmt* stmt = nullptr;
            // Compiles one statement and moves tail to the start of the next, which is what
            // carries the loop through the text. If a later statement fails, the earlier ones have
            // already run; only a surrounding transaction can undo them.
            int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &stmt, &tail);
            if (rc != SQLITE_OK) return failure(rc);
            if (!stmt) break;  // only white space or comments were left
            // Finalizes the statement on every way out of this round. On an error return,
            // failure() has copied the message before this runs.
            struct Finalize {
                sqlite3_stmt* s;
                ~Finalize() { sqlite3_finalize(s); }
            } finalize{stmt};
            if (first) {
                for (std::size_t i = 0; i < params.size(); ++i) {
                    // SQLite counts parameters from 1, so params[0] is bound at 1.
                    // SQLITE_TRANSIENT makes SQLite copy the text.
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
                    // The type is asked for before the text is read, since reading may convert the
                    // value and leave its type undefined.
                    if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
                        row.emplace_back();
                    } else {
                        // The text is fetched before its length: the fetch may convert the value,
                        // and the byte count must be that of the converted text.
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
        // IMMEDIATE takes the write lock at the start, so a body that reads and then writes cannot
        // find another writer in between.
        if (auto r = query("BEGIN IMMEDIATE", {}); !r) return Fail(r.error());
        return {};
    }

    bool lastFailureWasConflict() const override { return conflict_; }

private:
    SqliteConnection() = default;

    std::unexpected<Error> failure(int rc) {
        // The low byte is the primary code; extended codes add detail above it.
        // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
        conflict_ = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
        return Fail(fmt::format("database: {}", sqlite3_errmsg(db_)));
    }

    sqlite3* db_ = nullptr;
    bool conflict_ = false;
};

// ---- PostgreSQL -----------------------------------------------------------------

// Turns the store's `?` placeholders into PostgreSQL's $1, $2, ... The store's
// statements hold no `?` inside string literals.
std::string numberPlaceholders(const std::string& sql) {
    std::string out;
    int n = 0;
    for (char c : sql) {
        // "a = ? AND b = ?" becomes "a = $1 AND b = $2".
        if (c == '?') out += fmt::format("${}", ++n);
        else out += c;
    }
    return out;
}

class PostgresConnection final : public SqlConnection {
public:
    ~PostgresConnection() override { PQfinish(conn_); }

    static Result<std::unique_ptr<PostgresConnection>> open(const std::string& url) {
        auto c = std::unique_ptr<PostgresConnection>(new PostgresConnection);
        c->conn_ = PQconnectdb(url.c_str());
        if (PQstatus(c->conn_) != CONNECTION_OK) {
            std::string why = PQerrorMessage(c->conn_);
            while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
            return Fail(fmt::format("cannot connect to PostgreSQL at {}: {}", redacted(url), why));
        }
        // Notices (e.g. "relation already exists, skipping") are not errors.
        PQsetNoticeProcessor(c->conn_, [](void*, const char*) {}, nullptr);
        return c;
    }

    // The address for messages, without any password it may hold.
    static std::string redacted(const std::string& url) {
        auto scheme = url.find("://");
        auto at = url.find('@');
        if (scheme == std::string::npos || at == std::string::npos) return url;
        auto colon = url.find(':', scheme + 3);
        if (colon == std::string::npos || colon > at) return url;
        return url.substr(0, colon) + ":***" + url.substr(at);
    }

    Result<std::vector<SqlRow>> query(const std::string& sql, const std::vector<SqlValue>& params) override {
        conflict_ = false;
        // A dropped connection is made anew by the next query; the query that met the drop still
        // fails.
        if (PQstatus(conn_) != CONNECTION_OK) PQreset(conn_);
        PGresult* res = nullptr;
        // PQexec accepts several statements in one string and returns the last one's result;
        // PQexecParams accepts just one, so SQL with parameters must be a single statement.
        if (params.empty()) {
            res = PQexec(conn_, sql.c_str());
        } else {
            // Holds the digits of integer parameters while values points at them. Sized up front,
            // because growing it would move the strings and leave those pointers dangling.
            std::vector<std::string> text(params.size());
            std::vector<const char*> values(params.size());
            for (std::size_t i = 0; i < params.size(); ++i) {
                if (auto* n = std::get_if<std::int64_t>(&params[i])) text[i] = std::to_string(*n), values[i] = text[i].c_str();
                else if (auto* s = std::get_if<std::string>(&params[i])) values[i] = s->c_str();
                else values[i] = nullptr;
            }
            res = PQexecParams(conn_, numberPlaceholders(sql).c_str(), static_cast<int>(params.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
        }
        struct Clear {
            PGresult* r;
            ~Clear() { PQclear(r); }
        } clear{res};
        // A null result, as when memory runs out or the query could not be sent, reads as a fatal
        // error here and so takes the failure path.
        auto status = PQresultStatus(res);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
            const std::string code = state ? state : "";
            // SQLSTATE 40001 is a serialization failure and 40P01 a deadlock; in both the server
            // gave up this transaction in favour of another, so running it again can succeed.
            conflict_ = code == "40001" || code == "40P01";
            std::string why = res ? PQresultErrorMessage(res) : PQerrorMessage(conn_);
            while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
            return Fail("database: " + why);
        }
        std::vector<SqlRow> rows;
        for (int r = 0, nr = PQntuples(res); r < nr; ++r) {
            SqlRow row;
            for (int c = 0, nc = PQnfields(res); c < nc; ++c) {
                if (PQgetisnull(res, r, c)) row.emplace_back();
                else row.emplace_back(std::string(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c))));
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    Result<void> beginExclusive() override {
        // One advisory lock orders every writer of every node: assignments
        // are short, and a total order leaves no read-modify-write races.
        if (auto r = query("BEGIN", {}); !r) return Fail(r.error());
        // The lock lasts until the transaction ends, by COMMIT or ROLLBACK, so it has to be taken
        // after BEGIN and needs no unlock.
        if (auto r = query("SELECT pg_advisory_xact_lock(7301)", {}); !r) {
            (void)query("ROLLBACK", {});
            return Fail(r.error());
        }
        return {};
    }

    bool lastFailureWasConflict() const override { return conflict_; }

private:
    PostgresConnection() = default;
    PGconn* conn_ = nullptr;
    bool conflict_ = false;
};

// Marks what a connection fails with as the database being unavailable, so
// that the store's callers tell it from a refusal whatever the backend said.
class Tagged final : public SqlConnection {
public:
    explicit Tagged(std::unique_ptr<SqlConnection> inner) : inner_(std::move(inner)) {}
    Result<std::vector<SqlRow>> query(const std::string& sql, const std::vector<SqlValue>& params) override {
        auto r = inner_->query(sql, params);
        if (!r) return Fail(tag(r.error()));
        return r;
    }
    Result<void> beginExclusive() override {
        auto r = inner_->beginExclusive();
        if (!r) return Fail(tag(r.error()));
        return r;
    }
    bool lastFailureWasConflict() const override { return inner_->lastFailureWasConflict(); }

private:
    // An error that already carries a code keeps it; only one without a code becomes unavailable.
    static Error tag(const Error& e) { return e.code() ? e : Error(e.text(), storeError(StoreErrc::unavailable, e.text())); }
    std::unique_ptr<SqlConnection> inner_;
};

// For failures while opening, when there is no Tagged around the connection yet.
Error unavailable(const Error& e) { return Error(e.text(), storeError(StoreErrc::unavailable, e.text())); }

}  // namespace

Database::Database(std::string kind, std::unique_ptr<Pool> pool) : kind_(std::move(kind)), pool_(std::move(pool)) {}
// Defined here, where Pool is a complete type, as destroying the unique_ptr to it requires.
Database::~Database() = default;

Result<std::unique_ptr<Database>> Database::open(const std::string& where, int connections, const ConnectionWrapper& wrap) {
    struct Opened : Database {
        Opened(std::string kind, std::unique_ptr<Pool> pool) : Database(std::move(kind), std::move(pool)) {}
    };
    const bool postgres = where.starts_with("postgres://") || where.starts_with("postgresql://");
    std::vector<std::unique_ptr<SqlConnection>> conns;
    // Zero or a negative number still opens one connection; with none, take() would never return.
    for (int i = 0; i < std::max(1, connections); ++i) {
        std::unique_ptr<SqlConnection> conn;
        if (postgres) {
            auto c = PostgresConnection::open(where);
            if (!c) return Fail(unavailable(c.error()));
            conn = std::move(*c);
        } else {
            auto c = SqliteConnection::open(where);
            if (!c) return Fail(unavailable(c.error()));
            conn = std::move(*c);
        }
        if (wrap) conn = wrap(std::move(conn));
        // Tagged goes outside the caller's wrapper, so errors the wrapper itself makes are tagged
        // too.
        conns.push_back(std::make_unique<Tagged>(std::move(conn)));
    }
    return std::make_unique<Opened>(postgres ? "postgres" : "sqlite", std::make_unique<Pool>(std::move(conns)));
}

// The body may run up to six times, so whatever it does outside the database must bear repeating.
// It must use the connection it is given: another transaction on this Database would block on
// writerMu_ under SQLite.
Result<void> Database::transaction(const std::function<Result<void>(SqlConnection&)>& body) {
    // SQLite lets one writer in at a time and makes the others sleep and
    // poll; queueing this process's writers on a mutex instead keeps the
    // wait as short as the transaction before.
    std::unique_lock<std::mutex> writer;
    // Locked before a connection is taken, so that waiting writers leave the pool's connections to
    // readers.
    if (kind_ == "sqlite") writer = std::unique_lock(writerMu_);
    auto lease = pool_->take();
    SqlConnection& c = *lease;
    for (int attempt = 0;; ++attempt) {
        if (auto r = c.beginExclusive(); !r) {
            // beginExclusive leaves no transaction open when it fails, so there is nothing to roll
            // back before the next attempt.
            if (c.lastFailureWasConflict() && attempt < 5) continue;
            return r;
        }
        auto r = body(c);
        if (r) {
            if (auto committed = c.query("COMMIT", {}); committed) return {};
            else r = Fail(committed.error());
        }
        // Read before the ROLLBACK, which is itself a query and clears the flag.
        const bool conflict = c.lastFailureWasConflict();
        (void)c.query("ROLLBACK", {});
        if (!conflict || attempt >= 5) return r;
        // Waits 5, 10, 20, 40 and 80 ms after attempts 0 to 4; a conflict in attempt 5 is returned
        // to the caller.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 << attempt));
    }
}

Result<std::vector<SqlRow>> Database::query(const std::string& sql, const std::vector<SqlValue>& params) {
    // Does not take writerMu_, so a SQLite write sent this way may have to wait out another writer
    // within the busy timeout.
    auto lease = pool_->take();
    return (*lease).query(sql, params);
}

}  // namespace tarvello::relay
