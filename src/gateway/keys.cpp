/*
 * Reads, writes and erases provider keys in the platform keyring, and finds an endpoint's key by
 * trying its credential ids in turn. Beside the keyring, a JSON file records whether an id has a
 * key: lookups skip an id recorded as false, but still ask for one that is not listed. Storing and
 * forgetting a key update that file, which is used only once set_key_presence_folder has named a
 * folder. Start-up resolves several endpoints on a detached thread within a time limit, and
 * keyring_stalled tells later callers that the limit passed.
 */
#include "gateway/keys.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomic_write.h"
#include "base/file_io.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/keyring.h"

namespace quarro::gateway {
namespace {

namespace fs = std::filesystem;
using platform::SecretPurpose;

constexpr std::chrono::milliseconds kDefaultKeyringWait{3000};

// Set while a start-up lookup is still waiting on the keyring past its wait, cleared by the next answer.
// The dispatcher's thread asks nothing of a keyring in that state, so a hung one cannot freeze the window.
std::atomic<bool> keyring_stalled{false};

constexpr std::string_view kReservedMessage = "`quarro.db` is the history database's own key, not a provider id";

// One writer at a time, so two updates in this process cannot lose each other.
std::mutex& presence_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Set once by start-up; read and changed under presence_mutex().
std::optional<fs::path>& presence_path() {
  static std::optional<fs::path> path;
  return path;
}

// The caller holds presence_mutex().
std::map<std::string, bool> read_presence_file() {
  const auto& path = presence_path();
  if (!path) return {};
  auto text = read_file(*path);
  if (!text) return {};
  std::map<std::string, bool> result;
  auto value = parse_json(*text, RepeatedNames::KeepLast);
  if (!value || !value->is_object()) return {};
  for (const auto& [id, present] : value->items()) {
    // One value that is not a boolean voids the whole map: {"a": false, "b": 1} reads as empty, so
    // "a" is no longer skipped and the keyring is asked for both.
    if (!present.is_boolean()) return {};
    result[id] = present.get<bool>();
  }
  return result;
}

}  // namespace

bool is_reserved_key_id(std::string_view id) { return id == platform::kDatabaseKeyAccount; }

std::expected<std::optional<std::string>, std::string> read_api_key(std::string_view id) {
  if (is_reserved_key_id(id)) return std::unexpected(fmt::format("Keyring error: {}", kReservedMessage));
  auto item = platform::keyring().read(id, SecretPurpose::ProviderKey);
  // A missing item or another kind of failure is an answer too; only Unavailable leaves the flag
  // as it was.
  if (item || item.error().kind != platform::KeyringError::Kind::Unavailable) keyring_stalled = false;
  if (!item) {
    if (item.error().kind == platform::KeyringError::Kind::Unavailable)
      return std::unexpected(fmt::format("Keyring error: {}", item.error().message));
    return std::unexpected(fmt::format("Failed to read key: {}", item.error().message));
  }
  // An error rather than nullopt, so resolve_with counts the lookup as failed instead of taking
  // the id for one without a key.
  if (*item && !is_valid_utf8(**item)) return std::unexpected(std::string("Failed to read key: not valid UTF-8"));
  return *item;
}

std::expected<void, std::string> store_api_key(std::string_view id, std::string_view key) {
  if (is_reserved_key_id(id)) return std::unexpected(fmt::format("Keyring error: {}", kReservedMessage));
  auto written = platform::keyring().write(id, key, SecretPurpose::ProviderKey);
  if (!written) {
    if (written.error().kind == platform::KeyringError::Kind::Unavailable)
      return std::unexpected(fmt::format("Keyring error: {}", written.error().message));
    return std::unexpected(fmt::format("Failed to store key: {}", written.error().message));
  }
  // Recorded only after the keyring took the key. It also replaces an earlier false, which would
  // make lookups skip the new key.
  save_key_presence(id, true);
  return {};
}

std::expected<void, std::string> delete_api_key(std::string_view id) {
  if (is_reserved_key_id(id)) return std::unexpected(fmt::format("Keyring error: {}", kReservedMessage));
  auto erased = platform::keyring().erase(id, SecretPurpose::ProviderKey);
  if (!erased) {
    if (erased.error().kind == platform::KeyringError::Kind::Unavailable)
      return std::unexpected(fmt::format("Keyring error: {}", erased.error().message));
    return std::unexpected(fmt::format("Failed to delete key: {}", erased.error().message));
  }
  return {};
}

// The false entry is saved before the erase, so once it is written lookups skip the id even if the
// keyring then fails to erase the key. A reserved id goes straight to delete_api_key, which
// refuses it, and gets no entry.
std::expected<void, std::string> forget_api_key(std::string_view id) {
  if (is_reserved_key_id(id)) return delete_api_key(id);
  save_key_presence(id, false);
  return delete_api_key(id);
}

void set_key_presence_folder(const fs::path& data_folder) {
  std::lock_guard lock(presence_mutex());
  // An empty folder turns the record off: loads give an empty map and saves write nothing.
  presence_path() = data_folder.empty() ? std::nullopt : std::optional(data_folder / "key-presence.json");
}

std::map<std::string, bool> load_key_presence() {
  std::lock_guard lock(presence_mutex());
  return read_presence_file();
}

std::string key_presence_text(const std::map<std::string, bool>& presence) {
  std::string text = "{\n";
  std::size_t index = 0;
  for (const auto& [id, present] : presence) {
    text += fmt::format("  {}: {}", to_json_text(nlohmann::json(id)),
                        present ? "true" : "false");
    // With two entries the first gets a comma (1 < 2) and the second none (2 < 2 is false), as
    // JSON allows no trailing comma. An empty map gives just the two braces on separate lines.
    if (++index < presence.size()) text += ',';
    text += '\n';
  }
  text += '}';
  return text;
}

void save_key_presence(std::string_view id, bool present) {
  std::lock_guard lock(presence_mutex());
  // Read again under the lock so that entries of other ids survive the rewrite. load_key_presence
  // would lock the same non-recursive mutex a second time.
  auto presence = read_presence_file();
  presence[std::string(id)] = present;
  const auto& path = presence_path();
  if (!path) return;
  // Best effort: the keyring stays the truth, and a failed write leaves the old file whole.
  (void)write_file_atomic(*path, key_presence_text(presence), AtomicWriteOptions{.owner_only = true});
}

namespace {

// The key of `endpoint`, skipping ids that `presence_of()` says have none.
template <class PresenceOf>
ResolvedKey resolve_with(const Endpoint& endpoint, PresenceOf presence_of) {
  auto ids = credential_ids_of(endpoint);
  bool failed = false;
  for (auto id : ids) {
    const std::map<std::string, bool> presence = presence_of();
    // Only a recorded false skips the keyring; an id without an entry is asked for.
    if (auto it = presence.find(std::string(id)); it != presence.end() && !it->second) continue;
    auto key = read_api_key(id);
    // A blank key counts as none, and the next id is tried.
    if (key && *key && !is_blank(**key)) return {**key, std::string(id)};
    if (!key) failed = true;
  }
  // No id gave a key. The first credential id is still named, or the endpoint's own when it has
  // none, and `failed` tells a keyring failure from a key that does not exist.
  return {"", ids.empty() ? endpoint.id : std::string(ids.front()), failed};
}

}  // namespace

ResolvedKey resolve_api_key(const Endpoint& endpoint) {
  return resolve_with(endpoint, [] { return load_key_presence(); });
}

std::vector<std::optional<ResolvedKey>> resolve_api_keys(std::vector<Endpoint> endpoints,
                                                         std::chrono::milliseconds wait) {
  // Shared with the lookup thread, which may outlive this call when the keyring never answers.
  struct Lookup {
    std::mutex mutex;
    std::condition_variable progressed;
    std::vector<ResolvedKey> found;  // the first endpoints', in order
  };
  // Taken before the endpoints are moved into the thread, which leaves nothing here to count.
  const std::size_t count = endpoints.size();
  auto lookup = std::make_shared<Lookup>();
  // The presence file is read here: the thread, which may outlive everything else, then touches
  // nothing but the keyring and `lookup`.
  std::thread([lookup, endpoints = std::move(endpoints), presence = load_key_presence()] {
    pthread_setname_np(pthread_self(), "quarro-keys");
    for (const auto& endpoint : endpoints) {
      // Runs without the lock, so the caller's wait can time out while the keyring hangs.
      ResolvedKey key = resolve_with(endpoint, [&presence] { return presence; });
      std::lock_guard lock(lookup->mutex);
      lookup->found.push_back(std::move(key));
      lookup->progressed.notify_all();
    }
  }).detach();
  std::unique_lock lock(lookup->mutex);
  // The predicate covers answers that came before the wait began, and an empty endpoint list,
  // which returns at once.
  if (!lookup->progressed.wait_for(lock, wait, [&] { return lookup->found.size() == count; })) keyring_stalled = true;
  // Copied under the lock, since the thread may still be appending.
  std::vector<std::optional<ResolvedKey>> keys(lookup->found.begin(), lookup->found.end());
  // Pads with nullopt for endpoints not reached in time: with three endpoints and one answer, the
  // result is that key and two nullopts. Position i still belongs to endpoint i.
  keys.resize(count);
  return keys;
}

bool keyring_is_stalled() { return keyring_stalled; }

std::chrono::milliseconds keyring_wait() {
  const char* text = std::getenv("QUARRO_KEYRING_WAIT_MS");
  if (!text) return kDefaultKeyringWait;
  unsigned value = 0;
  const char* end = text + std::strlen(text);
  auto [stop, error] = std::from_chars(text, end, value);
  // The whole text must be an unsigned number that fits: "250" gives 250 ms, while "250ms", "-1",
  // an empty text or an overflowing number give the default. "0" is accepted and means no waiting.
  if (error != std::errc() || stop != end || stop == text) return kDefaultKeyringWait;
  return std::chrono::milliseconds(value);
}

}  // namespace quarro::gateway
