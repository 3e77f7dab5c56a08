/*
 * Finds out from configured feeds whether a newer version exists and, on a second call, downloads
 * it. check_for_update fetches and parses one feed at a time and returns an offer;
 * download_and_install takes that offer, collects the package in memory and passes it on to be
 * verified and installed. Settings are read from the environment, and the address check applies to
 * feed and package alike. Nothing is kept between calls, so the caller must hold on to the offer.
 */
#include "desktop/update_feed.h"

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/try.h"

namespace quarro::desktop {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kTarget = "linux";
constexpr std::string_view kArch = "x86_64";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement containing the searched text
  // cannot loop forever. The searched text must not be empty.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

std::string string_member(const ordered_json& value, const char* key) {
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::expected<UpdateOffer, std::string> parse_feed(std::string_view body) {
  ordered_json value = ordered_json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::unexpected("update: the feed is not a JSON object");
  UpdateOffer offer;
  offer.version = string_member(value, "version");
  offer.date = string_member(value, "date");
  offer.notes = string_member(value, "notes");
  offer.url = string_member(value, "url");
  std::string signature = string_member(value, "signature");
  // Version, address and signature are required; date and notes may be missing and are then empty.
  if (offer.version.empty() || offer.url.empty() || signature.empty())
    return std::unexpected("update: the feed lacks its version, url or signature");
  // The feed wraps the whole signature file in Base64. Only this outer layer is removed here; the
  // Base64 lines inside are decoded during verification.
  auto decoded = decode_base64(signature);
  if (!decoded) return std::unexpected("update: the feed's signature is not Base64");
  offer.signature = std::move(*decoded);
  // The document is moved away last, after every member has been read from it.
  offer.raw = std::move(value);
  return offer;
}

std::expected<std::string, std::string> fetch(const gateway::HttpClient& client, const std::string& url, std::size_t limit) {
  // The address is checked before anything is sent, and error texts carry only its redacted form.
  if (!is_allowed_update_url(url)) return std::unexpected(fmt::format("update: {} is neither https nor loopback", gateway::redact_url(url)));
  gateway::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.body_limit = limit;
  auto reply = QUARRO_TRY(client.send(request));
  // A redirect would lead to an address that has not passed the check above.
  if (!reply.redirect_url.empty()) return std::unexpected("update: the feed redirected, which is refused");
  if (reply.status != 200) return std::unexpected(fmt::format("update: {} answered {}", gateway::redact_url(url), reply.status));
  if (reply.body_over_limit) return std::unexpected("update: the answer is larger than allowed");
  return std::move(reply.body);
}

}  // namespace

bool is_allowed_update_url(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  // Text before an @ is user information, not the host: "localhost:1@other" would otherwise be cut
  // at the colon and pass as localhost.
  if (host.find('@') != std::string_view::npos) return false;
  // The IPv6 form contains colons, so it is handled before the port cut below. Only the end or a
  // port may follow the five characters "[::1]".
  if (host.starts_with("[::1]")) return host.size() == 5 || host[5] == ':';
  host = host.substr(0, host.find(':'));
  return host == "localhost" || host == "127.0.0.1";
}

UpdateSettings update_settings() {
  UpdateSettings settings;
  if (const char* urls = std::getenv("QUARRO_UPDATE_FEED_URLS")) {
    std::istringstream words{std::string(urls)};
    // Any run of white space separates the addresses, and an empty variable yields none.
    for (std::string url; words >> url;) {
      replace_all(url, "{{target}}", kTarget);
      replace_all(url, "{{arch}}", kArch);
      settings.feed_urls.push_back(url);
    }
  }
  if (const char* key = std::getenv("QUARRO_UPDATE_PUBLIC_KEY")) settings.public_key = key;
  return settings;
}

// The notes are sent as "body". The package address and signature have no members of their own and
// appear only within "rawJson".
ordered_json offer_json(const UpdateOffer& offer) {
  return ordered_json{{"version", offer.version}, {"currentVersion", offer.current_version}, {"date", offer.date},
                      {"body", offer.notes},      {"rawJson", offer.raw}};
}

std::expected<std::optional<UpdateOffer>, std::string> check_for_update(const UpdateSettings& settings,
                                                                        std::string_view current_version,
                                                                        const std::filesystem::path& binary,
                                                                        const gateway::HttpClient& client) {
  if (settings.feed_urls.empty() || settings.public_key.empty())
    return std::unexpected("Updates are not set up in this build.");
  // The key itself is not needed yet; parsing it makes a bad setting fail before any network
  // request.
  QUARRO_TRY(parse_update_key(settings.public_key));
  if (!can_replace(binary)) return std::unexpected(std::string(kPackageManagerText));
  std::string failures;
  for (const auto& url : settings.feed_urls) {
    auto body = fetch(client, url, kMaxFeedBytes);
    // A failed fetch and an unusable feed end in the same kind of error, so both move on to the
    // next address.
    auto offer = body ? parse_feed(*body) : std::unexpected(body.error());
    if (!offer) {
      failures += (failures.empty() ? "" : "; ") + offer.error();
      continue;
    }
    offer->current_version = std::string(current_version);
    // The first usable feed decides: if its version is equal or older, the later feeds are not
    // asked.
    if (!is_newer_version(offer->version, current_version)) return std::nullopt;
    return std::move(*offer);
  }
  // Reached only when every feed failed; the reasons are joined with "; " in the order tried.
  return std::unexpected(failures);
}

std::expected<void, std::string> download_and_install(const UpdateOffer& offer, const UpdateSettings& settings,
                                                      const std::filesystem::path& binary,
                                                      const gateway::HttpClient& client, const UpdateProgress& progress) {
  auto key = QUARRO_TRY(parse_update_key(settings.public_key));
  if (!is_allowed_update_url(offer.url))
    return std::unexpected(fmt::format("update: {} is neither https nor loopback", gateway::redact_url(offer.url)));
  gateway::HttpRequest request;
  request.method = "GET";
  request.url = offer.url;
  // The body is read piece by piece, which allows the size limit and the progress reports below.
  auto reply = QUARRO_TRY(client.open(request));
  if (reply.status != 200) return std::unexpected(fmt::format("update: the package answered {}", reply.status));
  // The length is always reported as null, so the page cannot count on a total.
  progress({{"event", "Started"}, {"data", {{"contentLength", nullptr}}}});
  std::string package;
  while (auto item = reply.body.next()) {
    if (item->error) return std::unexpected(fmt::format("update: the download failed: {}", *item->error));
    // Tested before appending, so the buffer never exceeds the limit; a package of exactly that
    // size is accepted.
    if (package.size() + item->bytes.size() > kMaxPackageBytes) return std::unexpected("update: the package is larger than allowed");
    package += item->bytes;
    progress({{"event", "Progress"}, {"data", {{"chunkLength", item->bytes.size()}}}});
  }
  // This marks the end of the download only; verification and installation follow and can still
  // fail.
  progress({{"event", "Finished"}});
  return install_update(binary, package, offer.signature, key);
}

}  // namespace quarro::desktop
