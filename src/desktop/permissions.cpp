#include "desktop/permissions.h"

#include <algorithm>

#include <fmt/format.h>

namespace quarro::desktop {
namespace {

// The main window's page: read-only window queries, dragging and maximizing, zoom, file and
// message dialogs, notifications, the standard folders, restart and the updater. Never window creation, closing,
// hiding, moving, resizing, or exiting the process.
constexpr std::string_view kMainWindowOperations[] = {
    "app.identifier",
    "app.name",
    "app.version",
    "dialog.message",
    "dialog.open",
    "dialog.save",
    "notification.is_permission_granted",
    "notification.notify",
    "notification.request_permission",
    "path.standard_folder",
    "process.restart",
    "updater.check",
    "updater.download_and_install",
    "webview.set_zoom",
    "window.inner_size",
    "window.is_focused",
    "window.is_fullscreen",
    "window.is_maximized",
    "window.scale_factor",
    "window.start_dragging",
    "window.title",
    "window.toggle_maximize",
};

}  // namespace

bool is_shell_operation(std::string_view name) { return name.find('.') != std::string_view::npos; }

std::span<const std::string_view> granted_operations(std::string_view window_label) {
  if (window_label == "main") return kMainWindowOperations;
  return {};
}

std::expected<void, std::string> check_shell_operation(std::string_view window_label, std::string_view operation) {
  auto granted = granted_operations(window_label);
  if (std::find(granted.begin(), granted.end(), operation) == granted.end())
    return std::unexpected(fmt::format("Command {} not allowed by ACL", operation));
  return {};
}

}  // namespace quarro::desktop
