/*
 * Checks and counts under one lock, so two loops cannot both take the last place; held_ makes a
 * repeated release() harmless.
 */
#include "relay/net/admission.hpp"

namespace tarvello::relay {

Admission::Taken Admission::take(const Caps& caps) {
    std::lock_guard lock(mu_);
    if (counts_.total + (caps.others ? caps.others->total : 0) >= caps.outside) return Taken::outsideFull;
    if (counts_.total >= caps.total) return Taken::totalFull;
    // Looked up after both totals pass, because operator[] inserts a zero entry for a new address.
    auto& n = counts_.byAddress[address_];
    if (caps.perAddress > 0 && n >= caps.perAddress) {
        if (n == 0) counts_.byAddress.erase(address_);
        return Taken::addressFull;
    }
    ++n;
    ++counts_.total;
    held_ = true;
    return Taken::yes;
}

void Admission::release() {
    std::lock_guard lock(mu_);
    if (!held_) return;
    held_ = false;
    --counts_.total;
    // Erasing at zero keeps departed addresses from piling up in the map.
    if (--counts_.byAddress[address_] == 0) counts_.byAddress.erase(address_);
}

}  // namespace tarvello::relay
