// The host's window state shared by its parts; GTK and WebKit objects, main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

#include "app/command.h"
#include "desktop/close_hooks.h"
#include "desktop/desktop_shell.h"

namespace quarro::app {
class Dispatcher;
}

namespace quarro::desktop {

inline constexpr const char* kScheme = "quarro";
inline constexpr const char* kPageOrigin = "quarro://app/";
inline constexpr const char* kWindowLabel = "main";
inline constexpr const char* kProductName = "quarro";
inline constexpr const char* kVersion = QUARRO_VERSION;
inline constexpr const char* kIdentifier = "com.vantryliving.quarroworks";

struct MainWindow {
  const DesktopOptions* options = nullptr;
  const AssetTable* assets = nullptr;
  const CloseHooks* hooks = nullptr;
  app::Dispatcher* dispatcher = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  bool fullscreen = false;
  bool loaded_reported = false;
};

// True for a URI of the app's own pages.
bool is_own_page(std::string_view uri);

// Answers the page's bridge messages: application commands through the dispatcher, host
// operations through the permission set and then run_shell_operation.
void connect_page_bridge(MainWindow& main, WebKitUserContentManager* content);

// Runs one granted host operation on the main thread; `answer` may be called later (dialogs).
void run_shell_operation(MainWindow& main, std::string_view operation, const nlohmann::json& args,
                         app::ReplyHandle::Sink answer);

}  // namespace quarro::desktop
