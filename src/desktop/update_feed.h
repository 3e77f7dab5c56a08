// The update feed: asks the endpoints in order whether a newer version is offered, then downloads,
// checks and installs it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/update_package.h"
#include "gateway/http_client.h"

namespace quarro::desktop {

struct UpdateSettings {
  std::vector<std::string> feed_urls;  // with {{target}} and {{arch}} filled in
  std::string public_key;              // the key setting as given
};

// QUARRO_UPDATE_FEED_URLS (space-separated templates) and QUARRO_UPDATE_PUBLIC_KEY; both empty unless set.
UpdateSettings update_settings();

struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::string date;
  std::string notes;
  std::string url;
  std::string signature;  // the minisign signature file's text
  nlohmann::ordered_json raw;
};

// The feed's answer for the page: {version, currentVersion, date, body, rawJson}.
nlohmann::ordered_json offer_json(const UpdateOffer& offer);

inline constexpr std::size_t kMaxFeedBytes = 64 * 1024;
inline constexpr std::size_t kMaxPackageBytes = 512 * 1024 * 1024;

// nullopt when no endpoint offers a newer version than `current_version`. Fails when updates are not
// set up, when the program's place cannot be written, or when no endpoint answers a usable feed.
std::expected<std::optional<UpdateOffer>, std::string> check_for_update(const UpdateSettings& settings,
                                                                        std::string_view current_version,
                                                                        const std::filesystem::path& binary,
                                                                        const gateway::HttpClient& client);

// Progress as the page reads it: {"event": "Started", "data": {"contentLength": n | null}},
// {"event": "Progress", "data": {"chunkLength": n}}, {"event": "Finished"}.
using UpdateProgress = std::function<void(const nlohmann::ordered_json&)>;

std::expected<void, std::string> download_and_install(const UpdateOffer& offer, const UpdateSettings& settings,
                                                      const std::filesystem::path& binary,
                                                      const gateway::HttpClient& client, const UpdateProgress& progress);

// Only https, or plain http to this machine's loopback.
bool is_allowed_update_url(std::string_view url);

}  // namespace quarro::desktop
