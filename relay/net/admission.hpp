// Admission of the connections the relay does not trust yet: public
// connections and sessions before their handshake, counted in total and per
// address, so that one address cannot take every stream a tunnel has, nor
// anyone every descriptor the relay has. Every loop counts, under a mutex the
// caller owns (the data path does not touch it).
#pragma once

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <string>

namespace tarvello::relay {

struct AddressCounts {
    int total = 0;
    std::map<std::string, int> byAddress;
};

// One connection's place in `counts`: taken by take(), given back when the
// place goes (or earlier, through release()).
class Admission {
public:
    Admission(std::mutex& mu, AddressCounts& counts, std::string address)
        : mu_(mu), counts_(counts), address_(std::move(address)) {}
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    ~Admission() { release(); }

    struct Caps {
        int perAddress = 0;                               // 0: none
        int total = std::numeric_limits<int>::max();      // of these counts
        int outside = std::numeric_limits<int>::max();    // of these and `others` together
        const AddressCounts* others = nullptr;
    };
    enum class Taken { yes, outsideFull, totalFull, addressFull };
    // Takes a place unless a cap is reached.
    Taken take(const Caps& caps);
    void release();
    const std::string& address() const { return address_; }

private:
    std::mutex& mu_;
    AddressCounts& counts_;
    std::string address_;
    bool held_ = false;
};

// The relay's untrusted connections, both kinds under one mutex, and their
// caps: the server owns one, sessions, links and public entries take their
// places from it on any loop.
class Gate {
public:
    struct Limits {
        int sessions = 512;            // unproven sessions (and links) in total
        int sessionsPerAddress = 32;   // and from one address
        int publicPerAddress = 512;    // public connections from one address; 0: no cap
        int outside = 1 << 30;         // public plus unproven
    };
    explicit Gate(const Limits& limits) : limits_(limits), outside_(limits.outside) {}

    // A place for a session (or a link) before its handshake.
    Admission session(std::string address) { return Admission(mu_, unproven_, std::move(address)); }
    Admission::Caps sessionCaps() const {
        return {.perAddress = limits_.sessionsPerAddress, .total = limits_.sessions,
                .outside = outside_.load(std::memory_order_relaxed), .others = &public_};
    }
    // A place for a public connection.
    Admission visitor(std::string address) { return Admission(mu_, public_, std::move(address)); }
    Admission::Caps visitorCaps() const {
        return {.perAddress = limits_.publicPerAddress, .outside = outside_.load(std::memory_order_relaxed), .others = &unproven_};
    }
    // Both kinds together may hold at most `connections` descriptors. Safe
    // from any thread.
    void limitOutside(int connections) { outside_.store(connections, std::memory_order_relaxed); }
    // How many of each kind hold a place now.
    struct Held {
        int unproven = 0, publics = 0;
    };
    Held held() {
        std::lock_guard lock(mu_);
        return {unproven_.total, public_.total};
    }

private:
    const Limits limits_;
    std::atomic<int> outside_;
    std::mutex mu_;
    AddressCounts unproven_, public_;
};

}  // namespace tarvello::relay
