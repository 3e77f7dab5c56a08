// The host's window state shared by its parts; GTK and WebKit objects, main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command.h"
#include "desktop/close_hooks.h"
#include "desktop/desktop_shell.h"
#include "desktop/scripted_dialogs.h"
#include "desktop/update_feed.h"

namespace quarro::app {
class CommandRouter;
}
namespace quarro::engine {
class EventSink;
}

namespace quarro::desktop {

inline constexpr const char* kScheme = "quarro";
inline constexpr const char* kPageOrigin = "quarro://app/";
inline constexpr const char* kWindowLabel = "main";
inline constexpr const char* kRecoveryWindowLabel = "recovery";
inline constexpr const char* kProductName = "quarro";
inline constexpr const char* kVersion = QUARRO_VERSION;
inline constexpr const char* kIdentifier = "com.vantryliving.quarroworks";

// The update the last check found, kept for the installation that the page may ask for next.
struct UpdaterState {
  std::mutex mutex;
  std::optional<UpdateOffer> offer;
};

struct MainWindow {
  const DesktopOptions* options = nullptr;
  const AssetTable* assets = nullptr;
  const CloseHooks* hooks = nullptr;
  app::CommandRouter* dispatcher = nullptr;
  // The window's label: which host operations its page may call.
  const char* label = kWindowLabel;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  engine::EventSink* events = nullptr;
  // Where the program was started from: an update is installed there, and a restart runs it from
  // there (the running image's own link would run the replaced version).
  std::filesystem::path program;
  std::shared_ptr<UpdaterState> updater = std::make_shared<UpdaterState>();
  bool fullscreen = false;
  bool loaded_reported = false;
  // Under --automation, the file dialogs' answers a test listed; none otherwise.
  std::optional<ScriptedDialogs> scripted_dialogs;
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
