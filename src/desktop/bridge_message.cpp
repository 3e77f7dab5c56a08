/*
 * Reads the page's posted JSON text into a command name and arguments, and builds the script that
 * passes an event to the page's handler.
 */
#include "desktop/bridge_message.h"

#include <fmt/format.h>

#include "app/bridge.h"
#include "base/json.h"

namespace quarro::desktop {
namespace {

std::string js_string(std::string_view text) {
  return to_json_text(nlohmann::json(std::string(text)));
}

}  // namespace

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
  auto parsed = app::parse_request(text, "{\"cmd\", \"args\"}");
  if (!parsed) return std::unexpected("unreadable bridge message: " + parsed.error());
  nlohmann::json args = parsed->value("args", nlohmann::json::object());
  // An explicit null is a present value, so value() returns it instead of the default.
  if (args.is_null()) args = nlohmann::json::object();
  return BridgeMessage{(*parsed)["cmd"].get<std::string>(), std::move(args)};
}

std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
  // The payload is serialised twice, so the page's handler receives its JSON text as a string.
  return fmt::format("window.__quarro_event && window.__quarro_event({}, {});", js_string(event),
                     js_string(to_json_text(payload)));
}

}  // namespace quarro::desktop
