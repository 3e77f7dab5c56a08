// The text forms that cross between the page and the host.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quarro::desktop {

// What the page posts: one JSON string {"cmd": name, "args": object (optional, null = {})}.
struct BridgeMessage {
  std::string name;
  nlohmann::json args;
};

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text);

// The script that hands one event to the page; both the name and the payload's JSON text
// travel as string literals, so nothing in them is ever read as code.
std::string event_script(std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace quarro::desktop
