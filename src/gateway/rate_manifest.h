// The signed rate manifest: fetched at most once a day, verified with Ed25519, put in front of the built-in rates.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/cost.h"
#include "store/shared_db.h"

namespace quarro::gateway {

// Where the manifest comes from and the key that signs it. QUARRO_RATE_MANIFEST_URLS (addresses
// separated by blanks) overrides the built-in hosts; QUARRO_RATES_PUBLIC_KEY is the key, and there
// is no built-in one.
struct ManifestSettings {
  std::vector<std::string> urls;
  std::string public_key;  // URL-safe base64 without padding, optionally followed by a line feed; empty: none
};
ManifestSettings manifest_settings();

// Checks an envelope's signature and reads its rates; the error is the refresh's "not applied" reason.
std::expected<RateMap, std::string> verify_manifest_envelope(std::string_view body, std::string_view public_key);

using ManifestClock = std::function<std::chrono::system_clock::time_point()>;
using ManifestWarn = std::function<void(std::string_view line)>;

// Where the refresh keeps its state: the verified envelope in the data folder, the last attempt in the history.
struct ManifestPlace {
  store::SharedDb db;
  std::filesystem::path data_folder;
};

// Applies the envelope kept from the last verified fetch, then fetches a new one unless an attempt
// was made less than a day ago; without a public key it does nothing. Reports only through `warn`.
void refresh_rate_manifest(RateTable& table, const ManifestPlace& place, const ManifestSettings& settings,
                           const ManifestClock& now, const ManifestWarn& warn);
void refresh_rate_manifest(RateTable& table, const ManifestPlace& place);

}  // namespace quarro::gateway
