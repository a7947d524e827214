// Admission of the connections the relay does not trust yet: public
// connections and sessions before their handshake, counted in total and per
// address, so that one address cannot take every stream a tunnel has, nor
// anyone every descriptor the relay has. Every loop counts, under a mutex the
// caller owns (the data path does not touch it).
#pragma once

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

}  // namespace tarvello::relay
