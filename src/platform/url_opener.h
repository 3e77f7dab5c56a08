// Hands a link to the person's default web browser.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quarro::platform {

// Starts `xdg-open` (looked up along PATH) with the link as its only argument, with the
// application's standard streams, and returns without waiting; a detached thread reaps it.
// The error is the operating system's text when the program cannot be started.
std::expected<void, std::string> open_url_in_browser(std::string_view url);

}  // namespace quarro::platform
