// Provider API keys in the keyring, the key-presence file beside them, and which key an endpoint uses.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/catalog.h"

namespace quarro::gateway {

// nullopt when no key is stored under the id.
std::expected<std::optional<std::string>, std::string> read_api_key(std::string_view id);
// Creates or replaces the item, then records the id as present.
std::expected<void, std::string> store_api_key(std::string_view id, std::string_view key);
// A missing item counts as success.
std::expected<void, std::string> delete_api_key(std::string_view id);
// Records the id as keyless first, so that even an item the keyring then fails to delete is never
// used again, then deletes the item.
std::expected<void, std::string> forget_api_key(std::string_view id);

// The database key's account can never be a provider id.
bool is_reserved_key_id(std::string_view id);

// Start-up hands over the data folder, where the presence file lives. Until it does (and after an
// empty path) the file is neither read nor written.
void set_key_presence_folder(const std::filesystem::path& data_folder);
// Never fails: a missing or malformed file reads as empty.
std::map<std::string, bool> load_key_presence();
// Rewrites the whole file under one process-wide lock, through a temporary file and a rename.
void save_key_presence(std::string_view id, bool present);
std::string key_presence_text(const std::map<std::string, bool>& presence);

struct ResolvedKey {
  std::string key;  // empty when no usable key was found
  std::string credential_id;
  bool keyring_failed = false;  // no key, and a read failed: asking again may still find one
};
ResolvedKey resolve_api_key(const Endpoint& endpoint);

// The endpoints' keys, in their order, looked up on one background thread given `wait` in all.
// An endpoint whose lookup had not ended by then gets nullopt; the thread finishes on its own.
std::vector<std::optional<ResolvedKey>> resolve_api_keys(std::vector<Endpoint> endpoints,
                                                         std::chrono::milliseconds wait);
// Whether the start-up lookup outlived its wait and the keyring has not answered since.
bool keyring_is_stalled();
// How long start-up waits for the keyring: QUARRO_KEYRING_WAIT_MS when it is a whole number, else 3 s.
std::chrono::milliseconds keyring_wait();

}  // namespace quarro::gateway
