/*
 * Puts downloaded rates into a RateTable once their Ed25519 signature has been checked. A refresh
 * first applies the envelope kept in the data folder, then asks the store whether a new attempt is
 * due, records it and tries the hosts in order. The kept and the fetched envelope both pass
 * through verify_manifest_envelope before replace_manifest sees their rates. A failed check or
 * fetch is reported through the caller's warn callback and leaves the table as it was.
 */
#include "gateway/rate_manifest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "base/atomic_write.h"
#include "base/base64.h"
#include "base/file_io.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "base/try.h"
#include "gateway/http_client.h"

namespace quarro::gateway {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultUrls[] = {"https://rates.quarroworks.app/rates.json",
                                             "https://rates-mirror.quarroworks.app/rates.json"};
constexpr std::string_view kKeptEnvelopeFile = "rate-manifest.json";
constexpr auto kOneDay = std::chrono::seconds(86'400);

std::string status_text(int status) {
  const std::string_view phrase = reason_phrase(status);
  return phrase.empty() ? fmt::to_string(status) : fmt::format("{} {}", status, phrase);
}

// The signature covers the bytes that payload decodes to, not the base64 text, so both stay as
// text here until the caller decodes them.
struct Envelope {
  std::string payload;
  std::string signature;

  static std::expected<Envelope, std::string> read_json(const nlohmann::json& value) {
    // An array is read by position, payload then signature, and must hold exactly two; an object
    // is read by member name.
    if (value.is_array()) {
      if (value.size() != 2)
        return std::unexpected(fmt::format("invalid length {}, expected struct ManifestEnvelope with 2 elements",
                                           value.size()));
      auto payload = QUARRO_TRY(read_value<std::string>(value[0]));
      auto signature = QUARRO_TRY(read_value<std::string>(value[1]));
      return Envelope{payload, signature};
    }
    auto reader = QUARRO_TRY(RecordReader::of(value, "struct ManifestEnvelope"));
    auto payload = QUARRO_TRY(reader.required<std::string>("payload"));
    auto signature = QUARRO_TRY(reader.required<std::string>("signature"));
    return Envelope{payload, signature};
  }
};

std::expected<void, std::string> verify_ed25519(const std::string& key, const std::string& message,
                                                const std::string& signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      &EVP_PKEY_free);
  if (!pkey) return std::unexpected(std::string("rates public key is invalid: not an Ed25519 public key"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 hashes the message itself, so OpenSSL wants no digest here and takes the whole message
  // in one EVP_DigestVerify call.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return std::unexpected(std::string("rates public key is invalid: the verifier could not take it"));
  int verified = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size());
  // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative value for other
  // errors, so a test for non-zero would take an error for a match.
  if (verified != 1) return std::unexpected(std::string("manifest signature does not verify — discarding"));
  return {};
}


void keep_envelope(const fs::path& path, std::string_view body) {
  (void)write_file_atomic(path, body, AtomicWriteOptions{.owner_only = true});
}

// Fetching is due unless the last attempt is less than a day old; one stamped in the future is stale.
bool fetch_due(store::Connection& connection, std::chrono::system_clock::time_point now) {
  auto statement = connection.prepare("SELECT fetched_at FROM rate_manifest_fetch WHERE id = 1");
  // Whatever keeps the stamp from being read, a failed query, no row yet or text that does not
  // parse, counts as due, so a damaged record cannot hold up refreshes for good.
  if (!statement) return true;
  auto row = statement->step();
  if (!row || !*row) return true;
  auto fetched = parse_rfc3339(statement->column_text(0));
  if (!fetched || *fetched > now) return true;
  // The cast drops part seconds: 86,399.9 seconds counts as 86,399 and is not due, while exactly
  // 86,400 is.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *fetched) >= kOneDay;
}

std::expected<void, std::string> record_attempt(store::Connection& connection,
                                                std::chrono::system_clock::time_point now) {
  auto fail = [](const std::string& e) { return std::unexpected(fmt::format("record rate manifest fetch attempt: {}", e)); };
  auto statement = connection.prepare(
      "INSERT INTO rate_manifest_fetch (id, fetched_at) VALUES (1, ?1)\n"
      "ON CONFLICT(id) DO UPDATE SET fetched_at = excluded.fetched_at");
  if (!statement) return fail(statement.error());
  const std::string stamp = format_rfc3339(now);
  if (auto bound = statement->bind(1, std::string_view(stamp)); !bound) return fail(bound.error());
  if (auto done = statement->step(); !done) return fail(done.error());
  return {};
}

}  // namespace

ManifestSettings manifest_settings() {
  ManifestSettings settings;
  const char* urls = std::getenv("QUARRO_RATE_MANIFEST_URLS");
  if (urls && !is_blank(urls)) {
    std::istringstream words{std::string(urls)};
    for (std::string url; words >> url;) settings.urls.push_back(url);
  } else {
    settings.urls.assign(std::begin(kDefaultUrls), std::end(kDefaultUrls));
  }
  const char* key = std::getenv("QUARRO_RATES_PUBLIC_KEY");
  if (key && !is_blank(key)) settings.public_key = key;
  return settings;
}

std::expected<RateMap, std::string> verify_manifest_envelope(std::string_view body, std::string_view public_key) {
  std::string_view key_text = public_key;
  if (key_text.ends_with('\n')) key_text.remove_suffix(1);
  auto key = decode_base64_url(key_text);
  if (!key) return std::unexpected(fmt::format("rates public key is not valid base64: {}", key.error()));
  if (key->size() != 32) return std::unexpected(std::string("rates public key must be 32 bytes"));

  auto value = parse_json(body);
  if (!value) return std::unexpected(fmt::format("not a rates manifest: {}", value.error()));
  auto envelope = read_value<Envelope>(*value);
  if (!envelope) return std::unexpected(fmt::format("not a rates manifest: {}", envelope.error()));
  auto payload = decode_base64_url(envelope->payload);
  if (!payload) return std::unexpected(fmt::format("manifest payload is not valid base64: {}", payload.error()));
  auto signature = decode_base64_url(envelope->signature);
  if (!signature) return std::unexpected(fmt::format("manifest signature is not valid base64: {}", signature.error()));
  if (signature->size() != 64) return std::unexpected(std::string("manifest signature must be 64 bytes"));
  QUARRO_TRY(verify_ed25519(*key, *payload, *signature));

  // The verified bytes themselves are parsed, so what is read is exactly what was signed; a
  // repeated member takes its last value.
  auto manifest = parse_json(*payload, RepeatedNames::KeepLast);
  if (!manifest) return std::unexpected(fmt::format("verified manifest payload is not valid JSON: {}", manifest.error()));
  RateMap rates = parse_rate_manifest(*manifest);
  // An empty result counts as an error, since the refresh would otherwise hand replace_manifest an
  // empty map.
  if (rates.empty()) return std::unexpected(std::string("verified manifest has no \"active\" rates section"));
  return rates;
}

void refresh_rate_manifest(RateTable& table, const ManifestPlace& place, const ManifestSettings& settings,
                           const ManifestClock& now, const ManifestWarn& warn) {
  // Without the maker's key nothing could be verified, so nothing is read or asked for.
  if (is_blank(settings.public_key)) return;
  const fs::path kept_path = place.data_folder / kKeptEnvelopeFile;
  // The envelope verified last time is checked again, so a restart within the day keeps its prices.
  if (auto kept = read_file(kept_path)) {
    // The key may have changed since the envelope was kept. A kept envelope that fails is only
    // reported, and the run goes on to see whether a fetch is due.
    auto rates = verify_manifest_envelope(*kept, settings.public_key);
    if (rates) table.replace_manifest(std::move(*rates));
    else warn(fmt::format("rate manifest: kept manifest not applied: {}", rates.error()));
  }

  const auto started = now();
  {
    // Held for the two short statements only, never across the fetch.
    auto connection = place.db.lock();
    // Without the store the age of the last attempt is unknown, so the run ends here instead of
    // fetching.
    if (!connection) {
      warn(fmt::format("rate manifest: could not open store: {}", connection.error()));
      return;
    }
    if (!fetch_due(**connection, started)) return;
    // The attempt is recorded before the fetch, so a failed one also uses up the day: hosts down
    // at 09:00 are not asked again until 09:00 the next day. If recording fails, the fetch still
    // goes ahead.
    if (auto recorded = record_attempt(**connection, started); !recorded)
      warn(fmt::format("rate manifest: could not record fetch attempt: {}", recorded.error()));
  }

  const HttpClient client(HttpLimits{std::chrono::seconds(10), {}, {}}, std::nullopt);
  // This text stands if the host list is empty; otherwise each failure overwrites it, so the final
  // warning names only the last one.
  std::string outcome = "no manifest hosts configured";
  for (const auto& url : settings.urls) {
    auto reply = client.send({"GET", url, {}, {}});
    if (!reply) {
      outcome = fmt::format("{}: {}", url, reply.error());
      continue;
    }
    // A host that cannot be reached or answers outside 200 to 299 passes the turn to the next.
    // With a 503 from the first and a good envelope from the second, the second's rates are
    // applied and nothing is warned.
    if (reply->status < 200 || reply->status > 299) {
      outcome = fmt::format("{}: HTTP {}", url, status_text(reply->status));
      continue;
    }
    auto rates = verify_manifest_envelope(reply->body, settings.public_key);
    // An envelope that arrived but fails its checks ends the loop, and later hosts are not asked.
    if (!rates) {
      outcome = rates.error();
      break;
    }
    table.replace_manifest(std::move(*rates));
    // The body is kept as received, signature included, so that the next start can run the same
    // check on it.
    keep_envelope(kept_path, reply->body);
    return;
  }
  warn(fmt::format("rate manifest not applied: {}", outcome));
}

void refresh_rate_manifest(RateTable& table, const ManifestPlace& place) {
  refresh_rate_manifest(table, place, manifest_settings(), [] { return std::chrono::system_clock::now(); },
                        [](std::string_view line) {
                          fmt::print(stderr, "{}\n", line);
                          std::fflush(stderr);
                        });
}

}  // namespace quarro::gateway
