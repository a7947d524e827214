// The relay's descriptor budget. Every connection is a descriptor, and so
// is every event loop, database connection, listener and log file; a flood
// of public connections must leave enough for the API and for the sessions
// of established tunnels. The budget is set once the relay holds everything
// it needs at idle, so it does not depend on how many loops it runs.
#pragma once

namespace tarvello::relay {

struct DescriptorBudget {
    long limit = 0;    // the process's limit (soft, raised to the hard one)
    long inUse = 0;    // held at idle, before the first connection
    long reserve = 0;  // kept free for the API and established sessions
    long outside = 0;  // public connections and unproven sessions together
};

// Raises the soft descriptor limit to the hard one; the resulting limit, or
// 0 when there is none worth counting (unlimited or unknown).
long raiseDescriptorLimit();

// Descriptors this process holds now.
long openDescriptors();

// What public connections and unproven sessions may hold: what the limit
// leaves after the descriptors in use and a reserve of a fifth of the limit
// (at least 64). Never below zero.
DescriptorBudget budgetDescriptors(long limit, long inUse);

}  // namespace tarvello::relay
