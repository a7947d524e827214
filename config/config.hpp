// Environment selection: which deployment of the service the client talks to.
#pragma once

#include <string>

#include "config/environments/environments.hpp"

namespace tarvello::config {

// Returns a copy of the preset named by TARVELLO_ENV ("production" when unset
// or empty), with TARVELLO_API_URL / TARVELLO_DOMAIN applied when set. An
// unusable value ends the process with status 1 after one line on stderr.
environments::Config Load();

// The same checks without ending the process: an empty text when the
// environment is usable, else the message Load prints.
std::string check();

}  // namespace tarvello::config
