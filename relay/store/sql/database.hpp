// The relay's SQL databases: SQLite embedded in the state directory, or a
// shared PostgreSQL server. Both speak the small common dialect the store
// writes (`?` placeholders, ON CONFLICT, RETURNING), so the store's queries
// are written once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/error.hpp"

namespace tarvello::relay {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string>;
using SqlRow = std::vector<std::optional<std::string>>;

// One connection, used by one thread at a time (the pool sees to that).
class SqlConnection {
public:
    virtual ~SqlConnection() = default;
    // Runs one statement; rows as text, NULL as nullopt.
    virtual Result<std::vector<SqlRow>> query(const std::string& sql, const std::vector<SqlValue>& params = {}) = 0;
    // Starts a transaction that no other writer can interleave with.
    virtual Result<void> beginExclusive() = 0;
    // Starts a transaction that excludes every exclusive writer and every
    // keyed writer naming one of `keys`, and runs beside keyed writers of
    // other keys. A backend with one writer at a time makes it exclusive.
    // A unique constraint that another keyed writer got to first counts as a
    // conflict.
    virtual Result<void> beginKeyed(const std::vector<std::string>& keys) {
        (void)keys;
        return beginExclusive();
    }
    // True when the last failure means "another transaction got in the way;
    // run it again" (a busy database, a serialization failure, a deadlock).
    virtual bool lastFailureWasConflict() const = 0;
};

class Database {
public:
    // Wraps each connection as it is opened (tests put one that fails on cue
    // around the real one).
    using ConnectionWrapper = std::function<std::unique_ptr<SqlConnection>(std::unique_ptr<SqlConnection>)>;
    // "postgres://USER@HOST:PORT/DB" (or postgresql://) for a server;
    // anything else is the path of a SQLite file. Every failure of the
    // database itself, from here or from a connection, carries
    // StoreErrc::unavailable.
    static Result<std::unique_ptr<Database>> open(const std::string& where, int connections = 4,
                                                  const ConnectionWrapper& wrap = {});
    virtual ~Database();

    // `body` runs inside one exclusive transaction, on a connection of its
    // own; it commits when `body` succeeds and rolls back otherwise.
    // Serialization conflicts are retried a few times.
    Result<void> transaction(const std::function<Result<void>(SqlConnection&)>& body);
    // The same, excluding only exclusive transactions and those that share
    // one of `keys` (SqlConnection::beginKeyed): for writers whose
    // invariants are about their keys' rows, guarded by unique constraints
    // beyond that.
    Result<void> transaction(const std::vector<std::string>& keys, const std::function<Result<void>(SqlConnection&)>& body);
    // One statement outside an explicit transaction.
    Result<std::vector<SqlRow>> query(const std::string& sql, const std::vector<SqlValue>& params = {});

    const std::string& kind() const { return kind_; }  // "sqlite" or "postgres"

    class Pool;

protected:
    Database(std::string kind, std::unique_ptr<Pool> pool);

private:
    Result<void> transactionUntimed(const std::vector<std::string>& keys, const std::function<Result<void>(SqlConnection&)>& body);

    std::string kind_;
    std::unique_ptr<Pool> pool_;
    std::mutex writerMu_;
};

}  // namespace tarvello::relay
