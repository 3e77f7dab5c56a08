// Which of the host's own operations each window's page may call.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quarro::desktop {

// Host operations are named "family.operation"; application commands never contain a dot.
bool is_shell_operation(std::string_view name);

// The operations granted to the window labelled `window_label` (empty for every other label).
std::span<const std::string_view> granted_operations(std::string_view window_label);

// Refuses anything not granted with "Command {} not allowed by ACL".
std::expected<void, std::string> check_shell_operation(std::string_view window_label, std::string_view operation);

}  // namespace quarro::desktop
