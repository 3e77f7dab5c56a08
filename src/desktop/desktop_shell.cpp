/*
 * Opens a GTK window with a WebKit view on the embedded front end and runs the GTK loop until it
 * ends. build_context() must succeed before run() or run_recovery(), which both go through
 * run_window(). That method fills one MainWindow whose address travels as user data to the signal
 * callbacks, so it must stay in place until close_window(). run() ends in a fixed order: sessions,
 * tasks, event sink, then window state.
 */
#include "desktop/desktop_shell.h"

#include "app/app_state.h"

#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <utility>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "desktop/bridge_message.h"
#include "desktop/main_window.h"
#include "platform/compositing.h"
#include "platform/fatal_alert.h"
#include "platform/url_opener.h"

namespace quarro::desktop {
namespace {

constexpr int kWidth = 1200, kHeight = 800, kMinWidth = 800, kMinHeight = 600;
constexpr int kRecoveryWidth = 880, kRecoveryHeight = 820, kRecoveryMinWidth = 660, kRecoveryMinHeight = 560;

// The window's first size: the preferred one, shrunk to the monitor's work area (panels and docks
// left out) so the message box and its buttons are on screen, but never below the minimum size.
std::pair<int, int> fitted_size(int width, int height, int min_width, int min_height) {
  // On a 1366x728 work area the main window gets 1200x728; on 1024x560 it gets 1024x600, because
  // the minimum wins even over the screen. Some display servers name no primary monitor, so the
  // first one is the fallback.
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {width, height};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return {width, height};
  return {std::max(min_width, std::min(width, area.width)), std::max(min_height, std::min(height, area.height))};
}

// Serves every request of the app's scheme from the embedded table.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* main = static_cast<MainWindow*>(data);
  auto served = main->assets->serve(webkit_uri_scheme_request_get_path(request));
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // WebKit reads the stream after this function has returned, so the bytes live in a heap string.
  // The GBytes borrows its memory and deletes the string when the last reference goes.
  auto* body = new std::string(std::move(served->body));
  auto size = static_cast<gint64>(body->size());
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer owner) { delete static_cast<std::string*>(owner); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  webkit_uri_scheme_request_finish(request, stream, size, served->content_type.c_str());
  g_object_unref(stream);
}

// Only the app's own pages may be shown; other origins and new windows are refused.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // FALSE leaves response decisions to WebKit's default handling; TRUE elsewhere means the
  // decision was already made here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && is_own_page(uri)) webkit_policy_decision_use(decision);
  else webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Reports only the first finished load, so a reload prints nothing more. Without the flush the
// line could sit in the buffer when standard output is a pipe.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* main = static_cast<MainWindow*>(data);
  if (event != WEBKIT_LOAD_FINISHED || !main->options->report_loaded || main->loaded_reported) return;
  main->loaded_reported = true;
  std::fputs("quarro: page loaded\n", stdout);
  std::fflush(stdout);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<MainWindow*>(data)->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

// Destroys the window on the main thread without asking the close guard again.
void destroy_window_later(GtkWidget* window) {
  // The reference keeps the widget valid until the main loop runs the idle callback.
  // gtk_widget_destroy emits no delete-event, which is why on_delete_event is not asked again.
  g_object_ref(window);
  g_idle_add(
      [](gpointer w) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(w));
        g_object_unref(w);
        return G_SOURCE_REMOVE;
      },
      window);
}

struct PendingClose {
  MainWindow* main;
  std::vector<std::string> conversations;
};

// Dismissing the dialog without a button also arrives here, with another response code, so
// anything but ACCEPT leaves the window open and the chats running.
void on_still_working_answer(GtkDialog* dialog, gint response, gpointer data) {
  auto* held = static_cast<PendingClose*>(data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkWidget* window = held->main->window;
    // The stop may finish on another thread much later, so its callback holds a reference to the
    // window. destroy_window_later takes its own before this one is released.
    g_object_ref(window);
    held->main->hooks->quit_anyway(std::move(held->conversations), [window] {
      destroy_window_later(window);
      g_object_unref(window);
    });
  }
  delete held;
}

// Holds the close while chats run and asks first; the answer arrives later on its callback.
gboolean on_delete_event(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* main = static_cast<MainWindow*>(data);
  auto held = main->hooks->check_close();
  if (!held) return FALSE;
  const app::CloseDialog& words = held->dialog;
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "%s", words.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), words.title.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), words.keep_label.c_str(), GTK_RESPONSE_CANCEL, words.quit_label.c_str(),
                         GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  // The parentheses around the new expression keep the comma inside its braces from being read as
  // another macro argument.
  g_signal_connect(dialog, "response", G_CALLBACK(on_still_working_answer),
                   (new PendingClose{main, std::move(held->running)}));
  gtk_widget_show(dialog);
  return TRUE;
}

GtkWidget* automation_web_view(WebKitAutomationSession*, gpointer data) {
  return GTK_WIDGET(static_cast<MainWindow*>(data)->view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kProductName);
  webkit_application_info_set_version(info, QUARRO_VERSION_MAJOR, QUARRO_VERSION_MINOR, QUARRO_VERSION_PATCH);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_web_view), data);
}

// serve() falls back to index.html, so a missing icon can still give a body; the loader then
// rejects it as no image and no default icon is set.
void set_window_icon(const AssetTable& assets) {
  auto icon = assets.serve("/favicon.png");
  if (!icon) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->body.data()), icon->body.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader)) {
      GdkPixbuf* small = gdk_pixbuf_scale_simple(full, 32, 32, GDK_INTERP_BILINEAR);
      gtk_window_set_default_icon(small);
      g_object_unref(small);
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

// Decided once per process, and said once in the log.
WebKitHardwareAccelerationPolicy acceleration_policy() {
  static const platform::Compositing mode = [] {
    const auto choice = platform::compositing_for_this_machine();
    fmt::print(stderr, "{}\n", platform::compositing_log_line(choice));
    return choice.mode;
  }();
  switch (mode) {
    case platform::Compositing::Never: return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    case platform::Compositing::Always: return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
    case platform::Compositing::WebKitDefault: break;
  }
  // No override was chosen: a fresh settings object is asked for its policy, which gives the
  // WebKit library's own default.
  WebKitSettings* defaults = webkit_settings_new();
  const auto policy = webkit_settings_get_hardware_acceleration_policy(defaults);
  g_object_unref(defaults);
  return policy;
}

// Sends events to the page from any thread. Its reference keeps the view object alive after the
// window is destroyed, so events emitted while sessions stop still have a valid target.
class WebViewEventSink final : public engine::EventSink {
 public:
  explicit WebViewEventSink(WebKitWebView* view) : view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {}
  ~WebViewEventSink() override { g_object_unref(view_); }

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    struct Job {
      WebKitWebView* view;
      std::string script;
    };
    // This reference belongs to the job, because a queued job can outlive the sink; the job's
    // destroy callback releases it.
    g_object_ref(view_);
    // Runs at once when the caller owns the main context, otherwise queues the job there. The
    // script is built on the calling thread, so payload need not outlive the call.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer raw) -> gboolean {
          auto* job = static_cast<Job*>(raw);
          webkit_web_view_evaluate_javascript(job->view, job->script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                              nullptr);
          return G_SOURCE_REMOVE;
        },
        new Job{view_, event_script(event, payload)},
        [](gpointer raw) {
          auto* job = static_cast<Job*>(raw);
          g_object_unref(job->view);
          delete job;
        });
  }

 private:
  WebKitWebView* view_;
};

}  // namespace

// kPageOrigin ends in a slash, so a host whose name merely begins with "app" does not match.
bool is_own_page(std::string_view uri) { return uri.starts_with(kPageOrigin); }

DesktopShell::DesktopShell(DesktopOptions options) : options_(std::move(options)) {}
DesktopShell::~DesktopShell() = default;

std::expected<void, std::string> DesktopShell::build_context() {
  AssetTable table(embedded_assets());
  // index.html is the last fallback of serve(), so without it unknown routes would have no answer.
  // On failure assets_ stays empty, and run() and run_recovery() refuse to start.
  if (!table.find("/index.html")) return std::unexpected("the embedded front end has no index.html");
  assets_.emplace(table);
  return {};
}

app::UrlLauncher DesktopShell::url_launcher() { return platform::open_url_in_browser; }

vault::RestartHook DesktopShell::restarter() {
  return [arguments = options_.arguments] {
    auto error = restart_program(arguments);
    // The history file was just replaced: this process must not go on with connections to the old
    // one (closing them would remove the new file's log by name), so it ends here.
    fmt::print(stderr, "{}; start quarro again\n", error);
    // _Exit runs no static destructors or atexit handlers, so none of them can close those
    // connections on the way out.
    std::_Exit(1);
  };
}

// Call it only between the creation of the sink inside run() and its reset at the end; outside
// that span the pointer is null.
engine::EventSink& DesktopShell::events() { return *events_; }

// The texts are borrowed. MainWindow keeps the label pointer until close_window(), so it must live
// at least that long.
struct DesktopShell::WindowSpec {
  const char* label;
  const char* page;
  int width, height, min_width, min_height;
};

std::expected<void, std::string> DesktopShell::run(app::AppState& state, app::Dispatcher& dispatcher) {
  if (!assets_) return std::unexpected("the context was not built");
  hooks_ = core_close_hooks(state);
  std::optional<app::InstalledEventSink> installed;
  auto ran = run_window({kWindowLabel, kPageOrigin, kWidth, kHeight, kMinWidth, kMinHeight}, dispatcher,
                        [&](MainWindow& main) {
                          // This runs before the page starts loading, so the sink is in place when
                          // the first command emits. If run_window fails earlier, installed stays
                          // empty and resetting it does nothing.
                          events_ = std::make_unique<WebViewEventSink>(main.view);
                          installed.emplace(state.events, *events_, task_runner());
                          main.events = events_.get();
                        });
  app::end_all_sessions(state);  // stopping sessions may still emit, into the live sink
  installed.reset();  // waits for the running tasks, which may still emit
  // The sink may go only after installed, which was built on it.
  events_.reset();
  close_window();
  return ran;
}

std::expected<void, std::string> DesktopShell::run_recovery(app::CommandRouter& dispatcher) {
  if (!assets_) return std::unexpected("the context was not built");
  // Static, because WindowSpec keeps only a pointer to the characters.
  static const std::string page = fmt::format("{}?locked=1", kPageOrigin);
  // This label has no granted operations, so host operations are refused while application
  // commands still reach the router.
  auto ran = run_window({kRecoveryWindowLabel, page.c_str(), kRecoveryWidth, kRecoveryHeight, kRecoveryMinWidth,
                         kRecoveryMinHeight},
                        dispatcher, [](MainWindow&) {});
  close_window();
  return ran;
}

std::expected<void, std::string> DesktopShell::run_window(const WindowSpec& spec, app::CommandRouter& dispatcher,
                                                          const std::function<void(MainWindow&)>& before_loop) {
  window_ = std::make_unique<MainWindow>();
  MainWindow& main = *window_;
  main.options = &options_;
  main.assets = &*assets_;
  main.hooks = &hooks_;
  main.dispatcher = &dispatcher;
  main.label = spec.label;

  g_set_prgname(kIdentifier);
  g_set_application_name(kProductName);
  set_window_icon(*assets_);

  main.context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(main.context, kScheme, serve_asset, &main, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(main.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(main.context, TRUE);
    g_signal_connect(main.context, "automation-started", G_CALLBACK(on_automation_started), &main);
    // The scripted answers are read only under automation; a value that cannot be parsed gives a
    // warning and leaves scripted_dialogs empty.
    if (const char* answers = g_getenv(kDialogAnswersVariable)) {
      auto scripted = ScriptedDialogs::parse(answers);
      if (scripted) main.scripted_dialogs = std::move(*scripted);
      else fmt::print(stderr, "warning: {}\n", scripted.error());
    }
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge is connected before any page loads, so the first script can already post. main.view
  // is still null here and is read only when a message arrives.
  connect_page_bridge(main, content);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, acceleration_policy());
  // The context, content manager and automation flag can be set only at construction, hence
  // g_object_new with properties.
  main.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", main.context, "user-content-manager",
                                           content, "settings", settings, "is-controlled-by-automation",
                                           options_.automation, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  if (!main.view) return std::unexpected("the web view could not be created");
  before_loop(main);
  std::error_code unknown;
  // Read at start, before an update can replace the file and change what the link reports. With
  // the error_code overload a failure leaves the path empty instead of throwing.
  main.program = std::filesystem::read_symlink("/proc/self/exe", unknown);
  g_signal_connect(main.view, "decide-policy", G_CALLBACK(decide_policy), &main);
  g_signal_connect(main.view, "load-changed", G_CALLBACK(on_load_changed), &main);

  main.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!main.window) return std::unexpected("the window could not be created");
  // The automation closing its session closes the window, through the close guard.
  g_signal_connect_swapped(main.view, "close", G_CALLBACK(gtk_window_close), main.window);
  gtk_window_set_title(GTK_WINDOW(main.window), kProductName);
  const auto [width, height] = fitted_size(spec.width, spec.height, spec.min_width, spec.min_height);
  gtk_window_set_default_size(GTK_WINDOW(main.window), width, height);
  GdkGeometry limits{};
  limits.min_width = spec.min_width;
  limits.min_height = spec.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(main.window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  // The container takes over the view's floating reference, so destroying the window also destroys
  // the view unless the event sink still holds it.
  gtk_container_add(GTK_CONTAINER(main.window), GTK_WIDGET(main.view));
  g_signal_connect(main.window, "delete-event", G_CALLBACK(on_delete_event), &main);
  g_signal_connect(main.window, "window-state-event", G_CALLBACK(on_window_state), &main);
  g_signal_connect(main.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  // Loading only starts here and goes on inside gtk_main, so the handlers connected above miss
  // none of its signals.
  webkit_web_view_load_uri(main.view, spec.page);
  gtk_widget_show_all(main.window);
  gtk_widget_grab_focus(GTK_WIDGET(main.view));
  // SIGTERM ends the loop as the last window closing does, so the orderly end follows.
  const guint on_terminate = g_unix_signal_add(
      SIGTERM, [](gpointer) -> gboolean {
        // GLib calls this from the main loop, not from the signal handler itself, so GTK calls are
        // allowed. The close guard is not asked.
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  // The source is already gone if SIGTERM fired, and g_source_remove would log a critical message
  // for an unknown id, so it is looked up first.
  if (GSource* source = g_main_context_find_source_by_id(nullptr, on_terminate)) g_source_destroy(source);
  return {};
}

void DesktopShell::close_window() {
  // Only the context reference is dropped here; the widgets belong to GTK. The signal callbacks
  // hold the MainWindow address, so this must follow the end of the loop.
  if (window_ && window_->context) g_object_unref(window_->context);
  window_.reset();
}

void install_gtk_fatal_alert() {
  platform::set_fatal_alert([](std::string_view title, std::string_view text) {
    // The views are copied to strings because GTK needs a terminating NUL, and "%s" keeps a
    // percent sign in the text from being read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               std::string(title).c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", std::string(text).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
    // Runs its own nested loop, so the alert works before gtk_main has started.
    gtk_dialog_run(GTK_DIALOG(dialog));
    // The loop below handles the pending events, so the dialog leaves the screen even if no main
    // loop follows.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
  });
}

}  // namespace quarro::desktop
