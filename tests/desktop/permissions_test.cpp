/*
 * Checks which host operations a window may call, decided by the window's label and the
 * operation's name. Granted operations pass, and a refusal names the operation in a fixed message.
 * Whether a name is a host operation at all is a separate question from whether it is granted.
 */
#include "desktop/permissions.h"

#include <gtest/gtest.h>

namespace quarro::desktop {
namespace {

TEST(Permissions, TheMainWindowMayUseWhatThePageNeedsAndNothingThatClosesOrCreates) {
  for (const char* allowed : {"webview.set_zoom", "window.start_dragging", "window.toggle_maximize", "dialog.open",
                              "dialog.save", "notification.notify", "updater.check", "process.restart",
                              "window.is_fullscreen", "app.version", "path.standard_folder"})
    EXPECT_TRUE(check_shell_operation("main", allowed)) << allowed;
  // An unknown name, the last one here, gets the same refusal as a real operation that is not
  // granted.
  for (const char* refused : {"window.close", "window.destroy", "window.create", "webview.create", "window.hide",
                              "window.set_size", "window.set_title", "webview.clear_browsing_data", "process.exit",
                              "window.set_fullscreen", "no.such_thing"})
    EXPECT_EQ(check_shell_operation("main", refused).error(), std::string("Command ") + refused + " not allowed by ACL");
}

TEST(Permissions, EveryOtherWindowIsRefusedEverything) {
  // "Main" and "main " show that the label must match exactly, in case and in spacing.
  for (const char* label : {"recovery", "Main", "main ", ""}) {
    EXPECT_TRUE(granted_operations(label).empty()) << label;
    for (std::string_view operation : granted_operations("main"))
      EXPECT_EQ(check_shell_operation(label, operation).error(),
                "Command " + std::string(operation) + " not allowed by ACL");
  }
}

TEST(Permissions, ApplicationCommandsAreNotHostOperations) {
  EXPECT_FALSE(is_shell_operation("ping"));
  EXPECT_FALSE(is_shell_operation("open_external"));
  // Recognized as a host operation even though the main window is refused it.
  EXPECT_TRUE(is_shell_operation("window.close"));
}

}  // namespace
}  // namespace quarro::desktop
