// Endpoint records, their JSON forms and the built-in catalogue of thirteen endpoints.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarro::gateway {

enum class Protocol { Anthropic, OpenAi };

struct AuthMode {
  enum class Kind { None, Bearer, XApiKey, Header };
  Kind kind = Kind::None;
  std::string header_name;  // Header only
  bool operator==(const AuthMode&) const = default;
};

enum class DiscoveryMode { OpenAiModels, OllamaTags, AnthropicModels, Static };

struct StaticModel {
  std::string id;
  std::string name;
  std::optional<std::uint32_t> context_window;
  bool operator==(const StaticModel&) const = default;
};

struct Endpoint {
  std::string id;
  std::string label;
  Protocol protocol = Protocol::OpenAi;
  std::string base_url;
  AuthMode auth;
  DiscoveryMode discovery = DiscoveryMode::Static;
  std::map<std::string, std::string> extra_headers;  // sent in byte order of name
  bool is_local = false;
  bool enabled = true;
  std::vector<StaticModel> static_models;
  std::vector<std::string> credential_ids;
  bool plan_backed = false;
};

std::expected<Protocol, std::string> read_protocol(const nlohmann::json& value);
std::expected<AuthMode, std::string> read_auth_mode(const nlohmann::json& value);
std::expected<DiscoveryMode, std::string> read_discovery_mode(const nlohmann::json& value);
std::expected<StaticModel, std::string> read_static_model(const nlohmann::json& value);
std::expected<Endpoint, std::string> read_endpoint(const nlohmann::json& value);
std::expected<std::vector<Endpoint>, std::string> read_endpoints(std::string_view json_text);

std::string protocol_name(Protocol protocol);  // "Anthropic" or "OpenAI"
nlohmann::ordered_json auth_mode_to_json(const AuthMode& auth);

// Parsed from the compiled-in text on every call; a text that does not parse stops the program.
std::vector<Endpoint> builtin_endpoints();
// The ids whose stored keys the endpoint may use, in order of preference.
std::vector<std::string_view> credential_ids_of(const Endpoint& endpoint);
// The server root behind a base address: trailing "/" and every trailing "/v1" removed.
std::string native_root(std::string_view base_url);

}  // namespace quarro::gateway
