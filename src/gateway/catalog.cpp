/*
 * Turns JSON text into endpoint records and answers with an error text when a value does not fit.
 * read_endpoints parses the text and hands each element to read_endpoint, which passes the nested
 * values on to the readers for protocol, auth, discovery, headers and static models. QUARRO_TRY
 * carries a failure straight up, so the first bad value ends the whole read and no partial record
 * gets out. The remaining functions work from a finished record or a base address, and nothing
 * here is kept between calls.
 */
#include "gateway/catalog.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/json.h"
#include "base/try.h"
#include "gateway/embedded_texts.h"

namespace quarro::gateway {
namespace {

// A null pointer and a JSON null both give an empty window. The number is read as 64 bits first,
// so that 4294967296 is refused with its own digits in the message instead of wrapping to 0 in the
// cast.
std::expected<std::optional<std::uint32_t>, std::string> read_context_window(const nlohmann::json* value) {
  if (!value || value->is_null()) return std::optional<std::uint32_t>();
  auto count = QUARRO_TRY(read_value<std::uint64_t>(*value));
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", count));
  }
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(count));
}

// A single value that cannot be read as a string fails the whole map, so an endpoint is not loaded
// with some of its headers left out.
std::expected<std::map<std::string, std::string>, std::string> read_headers(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  std::map<std::string, std::string> headers;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == kDuplicateMarker) continue;  // a repeated name keeps its last value
    auto text = QUARRO_TRY(read_value<std::string>(it.value()));
    headers[it.key()] = std::move(text);
  }
  return headers;
}

// The fields of an Endpoint in declared order, for the array form.
constexpr std::string_view kEndpointFields[] = {"id",          "label",         "protocol",      "base_url",
                                                "auth",        "discovery",     "extra_headers", "is_local",
                                                "enabled",     "static_models", "credential_ids", "plan_backed"};

}  // namespace

// These spellings are the ones read_protocol accepts; change both together or a written name will
// no longer read back.
std::string protocol_name(Protocol protocol) { return protocol == Protocol::Anthropic ? "Anthropic" : "OpenAI"; }

std::expected<Protocol, std::string> read_protocol(const nlohmann::json& value) {
  auto name = QUARRO_TRY(read_unit_variant(value, "enum Protocol"));
  if (name == "Anthropic") return Protocol::Anthropic;
  if (name == "OpenAI") return Protocol::OpenAi;
  return std::unexpected(unknown_variant(name, {"Anthropic", "OpenAI"}));
}

// The "name" member is required only when the type is "header"; for the other three header_name
// stays empty.
std::expected<AuthMode, std::string> read_auth_mode(const nlohmann::json& value) {
  auto reader = QUARRO_TRY(RecordReader::of(value, "internally tagged enum AuthMode"));
  auto type = QUARRO_TRY(reader.required<std::string>("type"));
  if (type == "none") return AuthMode{AuthMode::Kind::None, {}};
  if (type == "bearer") return AuthMode{AuthMode::Kind::Bearer, {}};
  if (type == "x_api_key") return AuthMode{AuthMode::Kind::XApiKey, {}};
  if (type == "header") {
    auto name = QUARRO_TRY(reader.required<std::string>("name"));
    return AuthMode{AuthMode::Kind::Header, std::move(name)};
  }
  return std::unexpected(
      unknown_variant(type, {"none", "bearer", "x_api_key", "header"}));
}

// The ordered object keeps members as inserted, so "type" comes before "name" in the output. The
// spellings must stay in step with read_auth_mode.
nlohmann::ordered_json auth_mode_to_json(const AuthMode& auth) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  switch (auth.kind) {
    case AuthMode::Kind::None: out["type"] = "none"; break;
    case AuthMode::Kind::Bearer: out["type"] = "bearer"; break;
    case AuthMode::Kind::XApiKey: out["type"] = "x_api_key"; break;
    case AuthMode::Kind::Header:
      out["type"] = "header";
      out["name"] = auth.header_name;
      break;
  }
  return out;
}

std::expected<DiscoveryMode, std::string> read_discovery_mode(const nlohmann::json& value) {
  auto name = QUARRO_TRY(read_unit_variant(value, "enum DiscoveryMode"));
  if (name == "open_ai_models") return DiscoveryMode::OpenAiModels;
  if (name == "ollama_tags") return DiscoveryMode::OllamaTags;
  if (name == "anthropic_models") return DiscoveryMode::AnthropicModels;
  if (name == "static") return DiscoveryMode::Static;
  return std::unexpected(unknown_variant(name, {"open_ai_models", "ollama_tags", "anthropic_models", "static"}));
}

// Accepts an object or an array in field order. ["m1","Model"] is a valid array of two and leaves
// the context window empty; a third element supplies it.
std::expected<StaticModel, std::string> read_static_model(const nlohmann::json& value) {
  if (value.is_array()) {
    if (value.size() < 2 || value.size() > 3) {
      return std::unexpected(fmt::format("invalid length {}, expected struct StaticModel with 3 elements", value.size()));
    }
    auto id = QUARRO_TRY(read_value<std::string>(value[0]));
    auto name = QUARRO_TRY(read_value<std::string>(value[1]));
    auto window = QUARRO_TRY(read_context_window(value.size() > 2 ? &value[2] : nullptr));
    return StaticModel{std::move(id), std::move(name), window};
  }
  auto reader = QUARRO_TRY(RecordReader::of(value, "struct StaticModel"));
  auto id = QUARRO_TRY(reader.required<std::string>("id"));
  auto name = QUARRO_TRY(reader.required<std::string>("name"));
  // Taken as raw JSON so that read_context_window makes the range check here too, as it does for
  // the array form.
  auto window_value = QUARRO_TRY(reader.optional<nlohmann::json>("context_window"));
  auto window = QUARRO_TRY(read_context_window(window_value ? &*window_value : nullptr));
  return StaticModel{std::move(id), std::move(name), window};
}

std::expected<Endpoint, std::string> read_endpoint(const nlohmann::json& value) {
  // Both forms are read through one object: the array form is mapped onto the field names.
  nlohmann::json object;
  const nlohmann::json* source = &value;
  if (value.is_array()) {
    // The first six fields have no default, hence the lower bound. The upper bound equals the
    // length of kEndpointFields and keeps the index below inside that table.
    if (value.size() < 6 || value.size() > 12) {
      return std::unexpected(fmt::format("invalid length {}, expected struct Endpoint with 12 elements", value.size()));
    }
    // Fields past the end of a short array are simply not set, so the defaults further down apply:
    // a six-element array ends at "discovery" and yields enabled = true. The object is declared
    // outside this block because source still points to it afterwards.
    object = nlohmann::json::object();
    for (std::size_t i = 0; i < value.size(); ++i) object[std::string(kEndpointFields[i])] = value[i];
    source = &object;
  }
  auto reader = QUARRO_TRY(RecordReader::of(*source, "struct Endpoint"));
  Endpoint e;
  auto id = QUARRO_TRY(reader.required<std::string>("id"));
  auto label = QUARRO_TRY(reader.required<std::string>("label"));
  auto protocol_value = QUARRO_TRY(reader.required<nlohmann::json>("protocol"));
  auto base_url = QUARRO_TRY(reader.required<std::string>("base_url"));
  auto auth_value = QUARRO_TRY(reader.required<nlohmann::json>("auth"));
  auto discovery_value = QUARRO_TRY(reader.required<nlohmann::json>("discovery"));
  // Decoding starts only after all six required members were fetched, so a missing "discovery" is
  // reported ahead of an unknown protocol name.
  auto protocol = QUARRO_TRY(read_protocol(protocol_value));
  auto auth = QUARRO_TRY(read_auth_mode(auth_value));
  auto discovery = QUARRO_TRY(read_discovery_mode(discovery_value));
  e.id = std::move(id);
  e.label = std::move(label);
  e.protocol = protocol;
  e.base_url = std::move(base_url);
  e.auth = std::move(auth);
  e.discovery = discovery;
  // The default is an empty object, not null, because read_headers refuses anything that is not a
  // map.
  auto headers_value = QUARRO_TRY(reader.defaulted<nlohmann::json>("extra_headers", nlohmann::json::object()));
  auto headers = QUARRO_TRY(read_headers(headers_value));
  e.extra_headers = std::move(headers);
  auto is_local = QUARRO_TRY(reader.defaulted<bool>("is_local", false));
  auto enabled = QUARRO_TRY(reader.defaulted<bool>("enabled", true));
  e.is_local = is_local;
  e.enabled = enabled;
  auto models_value = QUARRO_TRY(reader.defaulted<nlohmann::json>("static_models", nlohmann::json::array()));
  if (!models_value.is_array()) return std::unexpected(invalid_type(models_value, "a sequence"));
  for (const auto& model : models_value) {
    auto m = QUARRO_TRY(read_static_model(model));
    e.static_models.push_back(std::move(m));
  }
  auto credential_ids = QUARRO_TRY(reader.defaulted<std::vector<std::string>>("credential_ids", {}));
  e.credential_ids = std::move(credential_ids);
  auto plan_backed = QUARRO_TRY(reader.defaulted<bool>("plan_backed", false));
  e.plan_backed = plan_backed;
  return e;
}

// Keeps the order of the text and does not compare ids, so two elements with the same id both come
// back.
std::expected<std::vector<Endpoint>, std::string> read_endpoints(std::string_view json_text) {
  auto value = QUARRO_TRY(parse_json(json_text));
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<Endpoint> endpoints;
  for (const auto& element : value) {
    auto endpoint = QUARRO_TRY(read_endpoint(element));
    endpoints.push_back(std::move(endpoint));
  }
  return endpoints;
}

// Callers get a plain list and have no error to handle: the parse error goes to stderr before the
// abort.
std::vector<Endpoint> builtin_endpoints() {
  auto endpoints = read_endpoints(kBuiltinEndpointsJson);
  if (!endpoints) {
    std::fprintf(stderr, "bundled endpoints.json must parse — it ships in the binary: %s\n", endpoints.error().c_str());
    std::abort();
  }
  return std::move(*endpoints);
}

// The views point into the endpoint's own strings, so the endpoint must outlive the result and
// stay unchanged meanwhile. A non-empty credential_ids replaces the endpoint's id, which then
// counts only if it is listed too.
std::vector<std::string_view> credential_ids_of(const Endpoint& endpoint) {
  if (endpoint.credential_ids.empty()) return {endpoint.id};
  return {endpoint.credential_ids.begin(), endpoint.credential_ids.end()};
}

std::string native_root(std::string_view base_url) {
  auto strip_slashes = [](std::string_view& s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  };
  strip_slashes(base_url);
  while (base_url.ends_with("/v1")) base_url.remove_suffix(3);
  strip_slashes(base_url);
  return std::string(base_url);
}

}  // namespace quarro::gateway
