// tarvello-relay: a self-hostable relay service. The assignment and account
// API, the TLS listener for client sessions, and the public entry points.
// Its settings (options.hpp) and its store (store/store.hpp), for the parts
// that need both.
#pragma once

#include "relay/options.hpp"
#include "relay/store/store.hpp"
