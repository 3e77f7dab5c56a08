// The WebFetch tool: one http(s) page as readable text, kept off the link-local range and, on
// redirects, off every special-purpose address (this machine, the local network, reserved ranges).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"

namespace quarro::tools {

inline constexpr std::size_t kMaxFetchBytes = 8388608;
inline constexpr std::size_t kMaxRedirects = 5;
inline constexpr std::size_t kMaxPageChars = 60000;

struct WebFetchOptions {
  // Name resolutions forced on every request, as "host:port:address" (for tests).
  std::vector<std::string> resolve;
};

SharedTool make_web_fetch_tool(WebFetchOptions options = {});

// The host as the link-local check reads it from the URL text, or nullopt.
std::optional<std::string> fetch_host(std::string_view url);

// Whether to follow a redirect to `target` after `requested` URLs of the chain (the first included).
bool redirect_guard(std::string_view target, std::size_t requested);

// What html_to_text converts at most: as much as the largest body a fetch accepts.
inline constexpr std::size_t kMaxHtmlBytes = kMaxFetchBytes;

// The readable text of a page, in passes that each go through the text once, on at most its first
// kMaxHtmlBytes. A set `stop` ends the work between passes (the caller then drops the text); `steps`,
// when given, is increased by the bytes the passes went through.
std::string html_to_text(std::string_view html, std::stop_token stop = {}, std::uint64_t* steps = nullptr);

}  // namespace quarro::tools
