// The desktop host: one GTK window with a WebKit view showing the embedded front end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/event_sink.h"
#include "app/startup.h"
#include "desktop/asset_table.h"
#include "desktop/close_hooks.h"

namespace quarro::desktop {

struct DesktopOptions {
  // Test-only: lets WebKitWebDriver drive the window. Off, automation requests are refused.
  bool automation = false;
  // Writes "quarro: page loaded" to standard output once the page has loaded (run and bench scripts).
  bool report_loaded = false;
  // The program's arguments, for restarting it as it was started.
  std::vector<std::string> arguments;
};

struct MainWindow;

class DesktopShell final : public app::Shell {
 public:
  explicit DesktopShell(DesktopOptions options);
  ~DesktopShell() override;

  std::expected<void, std::string> build_context() override;
  std::expected<void, std::string> run(app::AppState& state, app::Dispatcher& dispatcher) override;
  app::UrlLauncher url_launcher() override;
  vault::RestartHook restarter() override;

  // Installed before run(); the default never holds a close.
  // Events to the page; usable from any thread once run() has started the window.
  engine::EventSink& events();

 private:
  DesktopOptions options_;
  CloseHooks hooks_;
  std::optional<AssetTable> assets_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<engine::EventSink> events_;
};

// Installs the GTK alert as the fatal start-up alert. Needs gtk_init to have succeeded.
void install_gtk_fatal_alert();

}  // namespace quarro::desktop
