// The desktop host: one GTK window with a WebKit view showing the embedded front end.
#pragma once

#include <filesystem>
#include <functional>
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
  // The recovery window alone: label "recovery" on the page "?locked=1", no host operations.
  std::expected<void, std::string> run_recovery(app::CommandRouter& dispatcher) override;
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

  struct WindowSpec;
  // Builds the window and its view, shows it and runs the GTK loop until it is destroyed.
  // `before_loop` runs once the view exists (the main window hooks its event sink there).
  std::expected<void, std::string> run_window(const WindowSpec& spec, app::CommandRouter& dispatcher,
                                              const std::function<void(MainWindow&)>& before_loop);
  // Releases what run_window made, once nothing may use the view any more.
  void close_window();
};

// Starts `program` again with the arguments it was started with; the instance lock and other
// descriptors close on exec. Returns only when the exec failed, with its error.
std::string restart_program(const std::vector<std::string>& arguments,
                            const std::filesystem::path& program = "/proc/self/exe");

// Installs the GTK alert as the fatal start-up alert. Needs gtk_init to have succeeded.
void install_gtk_fatal_alert();

}  // namespace quarro::desktop
