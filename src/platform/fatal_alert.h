// The critical alert that a failed start shows, when the desktop can show one.
#pragma once

#include <functional>
#include <string_view>

namespace quarro::platform {

// Shows a modal alert and returns once the person has dismissed it.
using FatalAlert = std::function<void(std::string_view title, std::string_view text)>;

// Installs the desktop's alert. Until then, and with no display, the standard-error line
// that the fatal report writes first is all the person gets.
void set_fatal_alert(FatalAlert alert);
void show_fatal_alert(std::string_view title, std::string_view text);

}  // namespace quarro::platform
