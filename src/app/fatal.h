// The two ways start-up can end the process on a failure.
#pragma once

#include <string>
#include <string_view>

namespace quarro::app {

// The text of the critical alert: the message, where the data lives by default, and what helps.
std::string fatal_alert_text(std::string_view message);

// A failure the person can act on: the "FATAL: could not start quarro: {}" line on standard
// error, the critical alert (when the desktop can show one), then exit status 1.
[[noreturn]] void fatal_start(std::string_view message);

// A condition that ordinary input cannot cause: a line on standard error and the end of the
// process with status 101, without the alert.
[[noreturn]] void fatal_internal(std::string_view message);

}  // namespace quarro::app
