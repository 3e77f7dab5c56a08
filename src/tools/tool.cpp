/*
 * Keeps the registered tools and gives tools the means to describe, check and read their JSON
 * input. Registration checks a tool's name and source, then puts the tool in a map and its name in
 * an order list; definitions follow that list, while lookups use the map alone. Input checking
 * walks schema and value together and gives back the first complaint as text. The helpers at the
 * end read single members, build schemas and wrap text in marker tags.
 */
#include "tools/tool.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace quarro::tools {
namespace {

using nlohmann::json;

// The length counts bytes, and a non-ASCII byte fails the range tests. The InvalidName text quotes
// this rule as a pattern, so the two must change together.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::string_view kind_of(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    default: return "an object";
  }
}

// A float counts when it has no fraction, so 3.0 passes and 3.5 does not.
bool is_whole_i64(const json& value) {
  if (value.is_number_integer()) {
    // is_number_integer() is true for unsigned values too, and only those can exceed the int64
    // maximum.
    return !value.is_number_unsigned() ||
           value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  if (!value.is_number_float()) return false;
  const double number = value.get<double>();
  // 2^63 itself is not representable as int64; -2^63 is.
  return std::isfinite(number) && std::floor(number) == number && number >= -9223372036854775808.0 &&
         number < 9223372036854775808.0;
}

bool fits_type(const json& value, std::string_view type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  if (type == "number") return value.is_number();
  if (type == "integer") return is_whole_i64(value);
  // A type name not listed above puts no limit on the value.
  return true;
}

std::string backticked_join(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += fmt::format("`{}`", name);
  }
  return joined;
}

// The root has an empty path, so nesting gives `a`, then `a.b`, without a leading dot.
std::string member_path(std::string_view path, std::string_view name) {
  return path.empty() ? std::string(name) : fmt::format("{}.{}", path, name);
}

}  // namespace

std::string ToolRegistryError::text() const {
  switch (kind) {
    case Kind::Duplicate: return fmt::format("a tool named `{}` is already registered", name);
    case Kind::InvalidName: return fmt::format("tool name `{}` is invalid: must match ^[a-zA-Z0-9_-]{{1,64}}$", name);
    case Kind::UnnamespacedForeignTool:
      return fmt::format(
          "tool `{}` from a non-native source must be namespaced (mcp__<server>__<tool> or ext__<id>__<tool>)", name);
  }
  return name;
}

// The copy gets its own map and list but shares the tool objects. If either part of the other
// registry cannot be read, the copy stays empty.
ToolRegistry::ToolRegistry(const ToolRegistry& other) {
  auto tools = other.tools_.read();
  auto order = other.order_.read();
  if (!tools || !order) return;
  *tools_.write().value() = **tools;
  *order_.write().value() = **order;
}

std::expected<void, ToolRegistryError> ToolRegistry::register_tool(SharedTool tool) {
  std::string name = tool->name();
  if (!valid_name(name)) return std::unexpected(ToolRegistryError{ToolRegistryError::Kind::InvalidName, name});
  const ToolSource source = tool->source();
  // The prefix has to suit the source: an McpSource tool named ext__a__b is refused, while a
  // native tool may take any valid name.
  const bool namespaced = std::holds_alternative<NativeSource>(source) ||
                          (std::holds_alternative<McpSource>(source) && name.starts_with("mcp__")) ||
                          (std::holds_alternative<ExtensionSource>(source) && name.starts_with("ext__"));
  if (!namespaced) return std::unexpected(ToolRegistryError{ToolRegistryError::Kind::UnnamespacedForeignTool, name});
  {
    auto tools = tools_.write();
    if (!tools) throw std::runtime_error(tools.error());
    // A duplicate leaves here, before the order list is touched, so the first tool stays in place
    // and its name is not listed twice.
    if ((*tools)->contains(name)) return std::unexpected(ToolRegistryError{ToolRegistryError::Kind::Duplicate, name});
    (*tools)->emplace(name, std::move(tool));
  }
  auto order = order_.write();
  if (!order) throw std::runtime_error(order.error());
  (*order)->push_back(std::move(name));
  return {};
}

std::vector<gateway::ToolDef> ToolRegistry::tool_definitions() const {
  std::vector<gateway::ToolDef> definitions;
  auto tools = tools_.read();
  auto order = order_.read();
  if (!tools || !order) return definitions;
  for (const auto& name : **order) {
    if (auto found = (*tools)->find(name); found != (*tools)->end()) definitions.push_back(found->second->definition());
  }
  return definitions;
}

// The returned pointer shares ownership, so the tool stays alive after access to the map ends. An
// unknown name and an unreadable map both give null.
SharedTool ToolRegistry::lookup_tool(std::string_view name) const {
  auto tools = tools_.read();
  if (!tools) return nullptr;
  auto found = (*tools)->find(name);
  return found == (*tools)->end() ? nullptr : found->second;
}

std::string field_label(std::string_view path) { return path.empty() ? "input" : fmt::format("`{}`", path); }

// An empty or non-object schema accepts everything. Each recursive call moves one level down the
// schema, so the depth is bounded by the schema's nesting, and the path grows with it, as in
// `edits[2].path`.
std::optional<std::string> validate_tool_input(const json& schema, const json& value, std::string_view path) {
  if (!schema.is_object() || schema.empty()) return std::nullopt;
  const std::string label = field_label(path);

  if (auto type = schema.find("type"); type != schema.end() && type->is_string()) {
    const auto& wanted = type->get_ref<const std::string&>();
    if (!fits_type(value, wanted)) return fmt::format("{} should be a {}, got {}", label, wanted, kind_of(value));
  }
  if (auto options = schema.find("enum"); options != schema.end() && options->is_array()) {
    bool found = false;
    std::string listed;
    for (const auto& option : *options) {
      // The loop goes on after a match because the list of options is built in the same pass.
      found = found || option == value;
      if (!listed.empty()) listed += ", ";
      listed += option.dump();
    }
    if (!found) return fmt::format("{} must be one of [{}], got {}", label, listed, value.dump());
  }
  if (auto items = schema.find("items"); value.is_array() && items != schema.end()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto complaint = validate_tool_input(*items, value[i], fmt::format("{}[{}]", path, i))) return complaint;
    }
  }
  // These checks depend on the value being an object, so they also run when the schema names no
  // type.
  if (value.is_object()) {
    if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
      std::vector<std::string> missing;
      for (const auto& entry : *required) {
        // A member that is present but null is not missing; its own property schema judges it
        // below.
        if (entry.is_string() && !value.contains(entry.get<std::string>())) missing.push_back(entry.get<std::string>());
      }
      if (!missing.empty()) {
        return fmt::format("{} is missing required field{}: {}", label, missing.size() > 1 ? "s" : "",
                           backticked_join(missing));
      }
    }
    const auto properties = schema.find("properties");
    const bool has_properties = properties != schema.end() && properties->is_object();
    if (has_properties) {
      for (const auto& [name, property] : properties->items()) {
        // Absent members are passed over, since the required list has already dealt with those
        // that must be there.
        if (auto member = value.find(name); member != value.end()) {
          if (auto complaint = validate_tool_input(property, *member, member_path(path, name))) return complaint;
        }
      }
    }
    // Only a literal false forbids extra members. With `path` as the sole property, {"path": "a",
    // "x": 1} is refused for `x`.
    if (auto additional = schema.find("additionalProperties"); additional != schema.end() && *additional == false) {
      std::vector<std::string> unexpected, allowed;
      for (const auto& [name, member] : value.items()) {
        if (!has_properties || !properties->contains(name)) unexpected.push_back(name);
      }
      if (has_properties) {
        for (const auto& [name, property] : properties->items()) allowed.push_back(name);
      }
      if (!unexpected.empty()) {
        return fmt::format("{} has unexpected field{}: {}. Allowed: {}", label, unexpected.size() > 1 ? "s" : "",
                           backticked_join(unexpected), backticked_join(allowed));
      }
    }
  }
  return std::nullopt;
}

std::expected<std::string, std::string> required_string(const json& input, std::string_view key) {
  if (input.is_object()) {
    if (auto member = input.find(key); member != input.end() && member->is_string()) return member->get<std::string>();
  }
  return std::unexpected(fmt::format("`{}` is required and must be a string", key));
}

// Missing, negative and float members give nullopt, which the search tools replace with their
// default limit; 0 is returned as 0.
std::optional<std::uint64_t> whole_number(const json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto member = input.find(key);
  if (member == input.end() || !member->is_number_integer()) return std::nullopt;
  // Reading this as signed would spoil values above the int64 maximum.
  if (member->is_number_unsigned()) return member->get<std::uint64_t>();
  const auto number = member->get<std::int64_t>();
  if (number < 0) return std::nullopt;
  return static_cast<std::uint64_t>(number);
}

json schema_property(std::string_view type, std::optional<std::string_view> description) {
  json property{{"type", type}};
  if (description) property["description"] = *description;
  return property;
}

// Since additional members are forbidden, a tool must declare every input it reads, optional ones
// included, or validation refuses them.
json object_schema(json properties, json required) {
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)},
              {"additionalProperties", false}};
}

bool cancelled(const std::stop_token& stop) { return stop.stop_requested(); }

}  // namespace quarro::tools

namespace quarro::tools {

// Each exact closing tag inside the text is replaced, so that the only one left is the one added
// at the end.
std::string wrap_untrusted(std::string_view tool, std::string_view text) {
  static constexpr std::string_view kClosing = "</untrusted_content>";
  std::string name;
  // Quotes, spaces and angle brackets are dropped because the name goes inside a quoted attribute;
  // the cap of 64 counts the characters kept.
  for (char c : tool) {
    if (name.size() == 64) break;
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    if (kept) name.push_back(c);
  }
  std::string body;
  body.reserve(text.size());
  for (std::size_t at = 0;;) {
    auto found = text.find(kClosing, at);
    // With no further tag, found is npos and substr stops at the end of the text, so the remainder
    // is added before the loop ends.
    body.append(text.substr(at, found - at));
    if (found == std::string_view::npos) break;
    // Putting words in the gap keeps the text on both sides from joining into a new closing tag.
    body.append("[closing tag removed by quarro]");
    at = found + kClosing.size();
  }
  return "<untrusted_content tool=\"" + name + "\">\n" + body + "\n" + std::string(kClosing);
}

}  // namespace quarro::tools
