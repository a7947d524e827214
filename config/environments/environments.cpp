/*
 * Builds the deployment presets as copies of one shared record with its URL replaced.
 */
#include "config/environments/environments.hpp"

#include "config/environments/presets.hpp"

namespace tarvello::environments {
namespace {

Config withURL(const Config& base, std::string url) {
    Config c = base;
    c.BaseURL = std::move(url);
    return c;
}

}  // namespace

// Must stay above the presets that copy it: initialisation follows definition order.
const Config Base{"", TARVELLO_BASE_DOMAIN, TARVELLO_SUPPORT_EMAIL, std::chrono::hours(8), 100};
const Config Development = withURL(Base, TARVELLO_DEVELOPMENT_URL);
const Config Production = withURL(Base, TARVELLO_PRODUCTION_URL);

}  // namespace tarvello::environments
