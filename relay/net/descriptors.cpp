/*
 * Measures the process's descriptor limit and current use, and splits what remains between outside
 * connections and a reserve.
 */
#include "relay/net/descriptors.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

namespace tarvello::relay {

long raiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < lim.rlim_max) {
        // Setting may fail, so the limit is read again and the result is the one in force.
        lim.rlim_cur = lim.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &lim);
        (void)::getrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= static_cast<rlim_t>(1) << 30) return 0;
    return static_cast<long>(lim.rlim_cur);
}

long openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 0;
    long n = 0;
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n - 1;  // the listing's own descriptor
}

DescriptorBudget budgetDescriptors(long limit, long inUse) {
    DescriptorBudget b{.limit = limit, .inUse = inUse};
    // Limit 1024 with 40 in use reserves 204 and leaves 780; limit 100 with 50 in use reserves 64
    // and leaves 0, as does limit 0.
    b.reserve = std::max(64L, limit / 5);
    b.outside = std::max(0L, limit - inUse - b.reserve);
    return b;
}

}  // namespace tarvello::relay
