#include "desktop/bridge_message.h"

#include <fmt/format.h>

#include "app/bridge.h"

namespace quarro::desktop {
namespace {

std::string js_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
  auto parsed = app::parse_request(text, "{\"cmd\", \"args\"}");
  if (!parsed) return std::unexpected("unreadable bridge message: " + parsed.error());
  nlohmann::json args = parsed->value("args", nlohmann::json::object());
  if (args.is_null()) args = nlohmann::json::object();
  return BridgeMessage{(*parsed)["cmd"].get<std::string>(), std::move(args)};
}

std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
  std::string text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return fmt::format("window.__quarro_event && window.__quarro_event({}, {});", js_string(event), js_string(text));
}

}  // namespace quarro::desktop
