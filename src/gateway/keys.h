// Provider API keys in the keyring, the key-presence file beside them, and which key an endpoint uses.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/catalog.h"

namespace quarro::gateway {

// nullopt when no key is stored under the id.
std::expected<std::optional<std::string>, std::string> read_api_key(std::string_view id);
// Creates or replaces the item, then records the id as present.
std::expected<void, std::string> store_api_key(std::string_view id, std::string_view key);
// A missing item counts as success.
std::expected<void, std::string> delete_api_key(std::string_view id);

// The database key's account can never be a provider id.
bool is_reserved_key_id(std::string_view id);

std::optional<std::filesystem::path> key_presence_path();
// Never fails: a missing or malformed file reads as empty.
std::map<std::string, bool> load_key_presence();
// Rewrites the whole file under one process-wide lock, through a temporary file and a rename.
void save_key_presence(std::string_view id, bool present);
std::string key_presence_text(const std::map<std::string, bool>& presence);

struct ResolvedKey {
  std::string key;  // empty when no usable key was found
  std::string credential_id;
};
ResolvedKey resolve_api_key(const Endpoint& endpoint);

}  // namespace quarro::gateway
