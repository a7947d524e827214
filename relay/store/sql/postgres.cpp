// The shared backend: a PostgreSQL server that the nodes of a cluster share.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>

#include <fmt/format.h>

#include "relay/store/sql/connections.hpp"

namespace tarvello::relay {
namespace {

// Turns the store's `?` placeholders into PostgreSQL's $1, $2, ... The store's
// statements hold no `?` inside string literals.
std::string numberPlaceholders(const std::string& sql) {
    // For example, "a = ? AND b = ?" becomes "a = $1 AND b = $2": the counter rises before each
    // use, as PostgreSQL numbers parameters from 1.
    std::string out;
    int n = 0;
    for (char c : sql) {
        if (c == '?') out += fmt::format("${}", ++n);
        else out += c;
    }
    return out;
}

class PostgresConnection final : public SqlConnection {
public:
    // Also runs when open() fails after PQconnectdb, which returns a handle that has to be
    // finished even if the connection was refused.
    ~PostgresConnection() override { PQfinish(conn_); }

    static Result<std::unique_ptr<PostgresConnection>> open(const std::string& url) {
        // Plain new, because make_unique cannot reach the private constructor.
        auto c = std::unique_ptr<PostgresConnection>(new PostgresConnection);
        c->conn_ = PQconnectdb(url.c_str());
        if (PQstatus(c->conn_) != CONNECTION_OK) {
            // Copied into a string at once, since the message belongs to the connection, which is
            // closed on return.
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
        if (PQstatus(conn_) != CONNECTION_OK || (PQtransactionStatus(conn_) == PQTRANS_IDLE && closedByServer())) PQreset(conn_);
        PGresult* res = nullptr;
        if (params.empty()) {
            res = PQexec(conn_, sql.c_str());
        } else {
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
        auto status = PQresultStatus(res);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
            const std::string code = state ? state : "";
            // Keyed writers of different keys meet only at a unique
            // constraint (a row both wanted): the later one runs again.
            conflict_ = code == "40001" || code == "40P01" || (keyed_ && code == "23505");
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

    // Writers order themselves on advisory locks of their own, held until
    // commit: an exclusive writer takes the store's lock alone; a keyed one
    // shares it with the other keyed writers and takes one lock per key.
    Result<void> beginExclusive() override {
        keyed_ = false;
        return begin("SELECT pg_advisory_xact_lock(7301)", {});
    }

    Result<void> beginKeyed(const std::vector<std::string>& keys) override {
        keyed_ = true;
        // In one order for every writer (sorted, each once): two writers
        // never wait on each other's keys.
        std::vector<std::string> sorted = keys;
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        std::string sql = "SELECT pg_advisory_xact_lock_shared(7301)";
        std::vector<SqlValue> params;
        for (const auto& key : sorted) {
            sql += ", pg_advisory_xact_lock(7302, hashtext(?))";
            params.emplace_back(key);
        }
        return begin(sql, params);
    }

    bool lastFailureWasConflict() const override { return conflict_; }

private:
    // A server that went away closed this connection while it lay idle in
    // the pool (its last words, a FATAL notice, may sit before the end);
    // libpq learns of it only when a statement fails on it. Between
    // statements the server sends nothing else we wait for, so a socket
    // whose other end has closed is a connection to open again before the
    // statement goes out. Looking never blocks and sends nothing.
    bool closedByServer() const {
        pollfd p{.fd = PQsocket(conn_), .events = POLLIN | POLLRDHUP, .revents = 0};
        return p.fd >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    Result<void> begin(const std::string& locks, const std::vector<SqlValue>& params) {
        if (auto r = query("BEGIN", {}); !r) return Fail(r.error());
        if (auto r = query(locks, params); !r) {
            const bool conflict = conflict_;
            (void)query("ROLLBACK", {});
            conflict_ = conflict;
            return Fail(r.error());
        }
        return {};
    }

    PostgresConnection() = default;
    PGconn* conn_ = nullptr;
    bool conflict_ = false;
    bool keyed_ = false;
};

}  // namespace

Result<std::unique_ptr<SqlConnection>> openPostgres(const std::string& url) {
    auto c = PostgresConnection::open(url);
    if (!c) return Fail(c.error());
    // Ownership moves to a base-class pointer; SqlConnection's virtual destructor makes sure that
    // PQfinish still runs.
    return std::unique_ptr<SqlConnection>(std::move(*c));
}

}  // namespace tarvello::relay
