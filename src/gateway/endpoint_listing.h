// The settings page's endpoint list, and how many verified built-in rates each endpoint has.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "store/shared_db.h"

namespace quarro::gateway {

// Rows of every endpoint, built-in and added, enabled or not; records presence for ids not yet known.
std::expected<nlohmann::ordered_json, std::string> list_endpoints(const store::SharedDb& db);
// Endpoint id to the number of built-in rates that belong to it.
nlohmann::ordered_json verified_rate_coverage();

}  // namespace quarro::gateway
