// quarro: the desktop workbench's executable.
#include <gtk/gtk.h>

#include <cstring>
#include <iostream>
#include <string_view>

#include "app/headless_shell.h"
#include "app/startup.h"
#include "base/task_runner.h"
#include "desktop/desktop_shell.h"

namespace {

constexpr const char* kUsage =
    "usage: quarro [--headless | --automation] [--report-loaded]\n"
    "  --headless       read commands as JSON lines on standard input and answer on standard output\n"
    "  --automation     (tests only) let WebKitWebDriver drive the window\n"
    "  --report-loaded  print \"quarro: page loaded\" once the page has loaded\n";

}  // namespace

int main(int argc, char** argv) {
  quarro::hand_large_blocks_straight_back();
  bool headless = false;
  quarro::desktop::DesktopOptions options;
  // Copied before gtk_init_check, which may remove the options it recognises from argc and argv.
  options.arguments.assign(argv, argv + argc);
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    // Options take effect in order: `--help --bogus` prints the usage and returns 0, while
    // `--bogus --help` stops at the unknown option with 2.
    if (argument == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (argument == "--headless") headless = true;
    else if (argument == "--automation") options.automation = true;
    else if (argument == "--report-loaded") options.report_loaded = true;
    else {
      std::cerr << "quarro: unknown option " << argument << "\n" << kUsage;
      return 2;
    }
  }
  // Headless mode returns before GTK is touched, so it needs no display. It wins over --automation
  // and --report-loaded, whose options go only to the window.
  if (headless) {
    quarro::app::HeadlessShell shell(std::cin, std::cout);
    shell.end_on_terminate();
    return quarro::app::run(shell);
  }
  // Unlike gtk_init, this reports failure instead of ending the process, which leaves room for the
  // message and exit code 1.
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "quarro: no display to open the window on; start it under Xvfb (scripts/run does) or with "
                 "--headless\n";
    return 1;
  }
  quarro::desktop::install_gtk_fatal_alert();
  quarro::desktop::DesktopShell shell(std::move(options));
  return quarro::app::run(shell);
}
