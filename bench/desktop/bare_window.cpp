// The yardstick for quarro's cold start and idle memory: a bare GTK window with a WebKit view and a
// tiny page, compositing as quarro's window does on this machine.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "platform/compositing.h"

namespace {

// WebKit reports several stages of one load through this signal; the early return lets only the
// finished one print the line.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::fputs("bare: page loaded\n", stdout);
  // Stdout to a pipe or file is fully buffered, so without this flush a process waiting for the
  // line would not see it while the window stays open.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  const auto choice = quarro::platform::compositing_for_this_machine();
  std::fprintf(stderr, "%s\n", quarro::platform::compositing_log_line(choice).c_str());
  // The default mode leaves the view's own policy alone. Of the others, Always maps to ALWAYS and
  // anything else to NEVER. This runs before the load and the show, so the policy is set before
  // the page appears.
  if (choice.mode != quarro::platform::Compositing::WebKitDefault)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     choice.mode == quarro::platform::Compositing::Always
                                                         ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                         : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Connected before the load begins, so that no stage of it can be missed.
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(view, "<!doctype html><title>bare</title><p>hello</p>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
