/*
 * Both endings write their line to standard error and flush it first; the start-up one then shows
 * an alert built around the same message and exits normally, the internal one stops at once.
 */
#include "app/fatal.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/fatal_alert.h"
#include "platform/wording.h"

namespace quarro::app {

std::string fatal_alert_text(std::string_view message) {
  return fmt::format(
      "{}\n\nquarro keeps its data in:\n{}\n\nIf that folder cannot be read, or the disk is full, fixing that and "
      "opening quarro again is usually all this needs. Your API keys live in the {} and are not affected.",
      message, platform::wording::kDefaultDataFolderShown, platform::wording::kKeyring);
}

void fatal_start(std::string_view message) {
  fmt::print(stderr, "FATAL: could not start quarro: {}\n", message);
  std::fflush(stderr);
  platform::show_fatal_alert("quarro could not start", fatal_alert_text(message));
  std::exit(1);
}

void fatal_internal(std::string_view message) {
  fmt::print(stderr, "quarro: {}\n", message);
  std::fflush(stderr);
  // Unlike std::exit, _Exit runs no atexit handlers or static destructors, so none of them works
  // on broken state.
  std::_Exit(101);
}

}  // namespace quarro::app
