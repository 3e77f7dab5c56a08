/*
 * Answers a ping, opens web links through a launcher passed in from outside, and reports the last
 * chat cost. All three commands are synchronous, so the cost is read with an attempt that gives up
 * instead of waiting for a writer.
 */
#include "app/shell_commands.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "base/text.h"

namespace quarro::app {

CommandResult ping(std::string_view value) { return nlohmann::ordered_json(fmt::format("pong: {}", value)); }

CommandResult open_external(std::string_view url, const UrlLauncher& launch) {
  std::string_view stripped = trim_unicode(url);
  // The lowered copy serves the scheme test alone. The launcher gets the trimmed original, because
  // letter case can matter in the rest of a link.
  std::string scheme_folded = ascii_lower(stripped);
  // Whatever follows, an accepted link starts with "h", so the opener can never read it as an option.
  if (!scheme_folded.starts_with("http://") && !scheme_folded.starts_with("https://"))
    return std::unexpected(fmt::format("Refused to open `{}` — only http and https links can be opened.", url));
  if (auto started = launch(stripped); !started)
    return std::unexpected(fmt::format("Could not open the link: {}", started.error()));
  return nullptr;
}

CommandResult chat_last_cost(const AppState& state) {
  auto cost = state.gateway.last_cost.try_copy();
  if (!cost) return nullptr;
  return store::cost_to_json(*cost);
}

std::vector<CommandEntry> shell_commands(UrlLauncher launch) {
  // The launcher moves into this closure and the closure into the table, so the entry owns what it
  // calls.
  auto open = [launch = std::move(launch)](const std::string& url) { return open_external(url, launch); };
  return {
      {"ping", CommandMode::Sync, with_args(ping, arg<std::string>("value"))},
      {"open_external", CommandMode::Sync, with_args(std::move(open), arg<std::string>("url"))},
      {"chat_last_cost", CommandMode::Sync, with_args(chat_last_cost)},
  };
}

}  // namespace quarro::app
