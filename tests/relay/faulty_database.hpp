// A database that fails on cue: every connection the store opens is wrapped
// so that the next statement starting with a given text fails as a lost
// connection would, once. The store under test sees the real database
// otherwise.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "relay/store/sql/database.hpp"
#include "relay/relay.hpp"

namespace relaytest {

class Faults {
public:
    // The next statement that starts with `prefix` ("" for any) fails.
    void failNext(std::string prefix) {
        std::lock_guard lock(mu_);
        armed_ = true;
        prefix_ = std::move(prefix);
    }
    bool fire(const std::string& sql) {
        std::lock_guard lock(mu_);
        if (!armed_ || !sql.starts_with(prefix_)) return false;
        armed_ = false;
        ++fired_;
        return true;
    }
    int fired() const {
        std::lock_guard lock(mu_);
        return fired_;
    }
    bool armed() const {
        std::lock_guard lock(mu_);
        return armed_;
    }

    // Opens the store's database with every connection wrapped.
    tarvello::relay::State::DatabaseOpener opener() {
        return [this](const std::string& where) {
            return tarvello::relay::Database::open(where, 4, [this](std::unique_ptr<tarvello::relay::SqlConnection> real) {
                return std::unique_ptr<tarvello::relay::SqlConnection>(std::make_unique<Connection>(*this, std::move(real)));
            });
        };
    }

    // What libpq says when the server goes away mid-statement; it must not
    // reach a client.
    static constexpr const char* kText = "database: server closed the connection unexpectedly";

private:
    class Connection final : public tarvello::relay::SqlConnection {
    public:
        Connection(Faults& faults, std::unique_ptr<SqlConnection> real) : faults_(faults), real_(std::move(real)) {}
        tarvello::Result<std::vector<tarvello::relay::SqlRow>> query(const std::string& sql,
                                                                     const std::vector<tarvello::relay::SqlValue>& params) override {
            if (faults_.fire(sql)) return tarvello::Fail(kText);
            return real_->query(sql, params);
        }
        tarvello::Result<void> beginExclusive() override { return real_->beginExclusive(); }
        tarvello::Result<void> beginKeyed(const std::vector<std::string>& keys) override { return real_->beginKeyed(keys); }
        bool lastFailureWasConflict() const override { return false; }

    private:
        Faults& faults_;
        std::unique_ptr<SqlConnection> real_;
    };

    mutable std::mutex mu_;
    bool armed_ = false;
    std::string prefix_;
    int fired_ = 0;
};

}  // namespace relaytest
