#include "relay/store/sql/database.hpp"

#include "relay/metrics/metrics.hpp"
#include "relay/store/errors.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "relay/store/errors.hpp"
#include "relay/store/sql/connections.hpp"

namespace tarvello::relay {

// all_ owns the connections for the pool's lifetime; free_ holds plain pointers to the ones not
// lent out. Both mu_ and cv_ guard free_ alone, as all_ does not change after construction.
class Database::Pool {
public:
    explicit Pool(std::vector<std::unique_ptr<SqlConnection>> conns) : all_(std::move(conns)) {
        for (auto& c : all_) free_.push_back(c.get());
    }

    // Lends one connection for the lifetime of the lease.
    class Lease {
    public:
        Lease(Pool& p, SqlConnection* c) : pool_(p), conn_(c) {}
        // A copy would give the same connection back twice. This also rules out moving, yet take()
        // can return a Lease because it is constructed directly in the caller.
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

    // Blocks without a time limit until a connection is free. The predicate covers spurious
    // wakeups and a connection taken by another thread first.
    Lease take() {
        std::unique_lock lock(mu_);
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

// A failure of the database itself: its text stays, its code says unavailable.
Error unavailable(const Error& e) { return Error(e.text(), storeError(StoreErrc::unavailable, e.text())); }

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
    Result<void> beginKeyed(const std::vector<std::string>& keys) override {
        auto r = inner_->beginKeyed(keys);
        if (!r) return Fail(tag(r.error()));
        return r;
    }
    bool lastFailureWasConflict() const override { return inner_->lastFailureWasConflict(); }

private:
    static Error tag(const Error& e) { return e.code() ? e : unavailable(e); }
    std::unique_ptr<SqlConnection> inner_;
};

}  // namespace

Database::Database(std::string kind, std::unique_ptr<Pool> pool) : kind_(std::move(kind)), pool_(std::move(pool)) {}
Database::~Database() = default;

Result<std::unique_ptr<Database>> Database::open(const std::string& where, int connections, const ConnectionWrapper& wrap) {
    // The constructor is protected and out of make_unique's reach; this local subclass opens it
    // up.
    struct Opened : Database {
        Opened(std::string kind, std::unique_ptr<Pool> pool) : Database(std::move(kind), std::move(pool)) {}
    };
    const bool postgres = where.starts_with("postgres://") || where.starts_with("postgresql://");
    std::vector<std::unique_ptr<SqlConnection>> conns;
    // At least one connection is opened, even for 0 or a negative count, since take() would wait
    // forever on an empty pool.
    for (int i = 0; i < std::max(1, connections); ++i) {
        auto c = postgres ? openPostgres(where) : openSqlite(where);
        if (!c) return Fail(unavailable(c.error()));
        std::unique_ptr<SqlConnection> conn = std::move(*c);
        if (wrap) conn = wrap(std::move(conn));
        // Tagging goes outside the wrapper, so failures the wrapper makes up are marked like real
        // ones.
        conns.push_back(std::make_unique<Tagged>(std::move(conn)));
    }
    return std::make_unique<Opened>(postgres ? "postgres" : "sqlite", std::make_unique<Pool>(std::move(conns)));
}

Result<void> Database::transaction(const std::function<Result<void>(SqlConnection&)>& body) {
    return transaction(std::vector<std::string>(), body);
}

Result<void> Database::transaction(const std::vector<std::string>& keys,
                                   const std::function<Result<void>(SqlConnection&)>& body) {
    metrics::Timed timed(metrics::storeCalls());
    auto r = transactionUntimed(keys, body);
    if (!r && storeUnavailable(r.error())) metrics::add(metrics::storeErrors());
    return r;
}

Result<void> Database::transactionUntimed(const std::vector<std::string>& keys,
                                          const std::function<Result<void>(SqlConnection&)>& body) {
    // SQLite lets one writer in at a time and makes the others sleep and
    // poll; queueing this process's writers on a mutex instead keeps the
    // wait as short as the transaction before.
    std::unique_lock<std::mutex> writer;
    if (kind_ == "sqlite") writer = std::unique_lock(writerMu_);
    auto lease = pool_->take();
    SqlConnection& c = *lease;
    for (int attempt = 0;; ++attempt) {
        if (auto r = keys.empty() ? c.beginExclusive() : c.beginKeyed(keys); !r) {
            if (c.lastFailureWasConflict() && attempt < 5) continue;
            return r;
        }
        auto r = body(c);
        if (r) {
            if (auto committed = c.query("COMMIT", {}); committed) return {};
            else r = Fail(committed.error());
        }
        const bool conflict = c.lastFailureWasConflict();
        (void)c.query("ROLLBACK", {});
        if (!conflict || attempt >= 5) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(5 << attempt));
    }
}

Result<std::vector<SqlRow>> Database::query(const std::string& sql, const std::vector<SqlValue>& params) {
    metrics::Timed timed(metrics::storeCalls());
    auto lease = pool_->take();
    auto r = (*lease).query(sql, params);
    if (!r && storeUnavailable(r.error())) metrics::add(metrics::storeErrors());
    return r;
}

}  // namespace tarvello::relay
