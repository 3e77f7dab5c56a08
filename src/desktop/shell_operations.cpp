// The host's own operations that the page may call: window, web view, dialogs, notifications.
#include <libnotify/notify.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/event_sink.h"
#include "desktop/main_window.h"

namespace quarro::desktop {
namespace {

using Answer = app::ReplyHandle::Sink;
using nlohmann::json;
using nlohmann::ordered_json;

// A missing key and a value of another type both come back as an empty string, so callers treat
// empty as "not given".
std::string string_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; the number 1 or the string "true" reads as false.
bool bool_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Carries the reply across to the response signal, which arrives after file_dialog has returned.
// It is allocated when the signal is connected and deleted by on_chooser_response.
struct PendingChooser {
  bool multiple;
  Answer answer;
};

// Null when cancelled; a path, or a list of paths when several were allowed.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingChooser*>(data);
  ordered_json result = nullptr;
  // Any other response, such as cancelling or closing the dialog, leaves the result null.
  if (response == GTK_RESPONSE_ACCEPT) {
    // The caller owns both the list and the names in it. Each name is copied into the JSON before
    // it is freed, and the list cells go last.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    ordered_json paths = ordered_json::array();
    for (GSList* item = files; item; item = item->next) {
      paths.push_back(static_cast<char*>(item->data));
      g_free(item->data);
    }
    g_slist_free(files);
    // With several files allowed the page gets a list even for one choice; otherwise it gets the
    // bare path.
    if (pending->multiple) result = std::move(paths);
    else if (!paths.empty()) result = paths.front();
  }
  pending->answer(std::move(result));
  delete pending;
  // Drops the reference that gtk_file_chooser_native_new gave to file_dialog, which kept the
  // chooser alive while it was showing.
  g_object_unref(dialog);
}

// args: title, directory, multiple, defaultPath, filters [{name, extensions: [...]}]
void file_dialog(MainWindow& main, bool save, const json& args, Answer answer) {
  // A save dialog ignores "directory", and likewise "multiple" below: it always asks for one file
  // name.
  bool directory = !save && bool_arg(args, "directory");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = string_arg(args, "title");
  // An empty title is passed as null, and the two null labels leave the button texts to GTK.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                                              GTK_WINDOW(main.window), action, nullptr, nullptr);
  bool multiple = !save && bool_arg(args, "multiple");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  if (std::string start = string_arg(args, "defaultPath"); !start.empty()) {
    // A save path that is not an existing folder is split: "/home/me/notes.txt" opens "/home/me"
    // with "notes.txt" filled in. The name is set as text because the file need not exist yet.
    if (save && !g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
      gchar* folder = g_path_get_dirname(start.c_str());
      gchar* name = g_path_get_basename(start.c_str());
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder);
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name);
      g_free(folder);
      g_free(name);
    } else {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
    }
  }
  if (auto filters = args.find("filters"); filters != args.end() && filters->is_array()) {
    for (const auto& entry : *filters) {
      // Malformed filters are skipped rather than failing the whole dialog.
      if (!entry.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, string_arg(entry, "name").c_str());
      // Extensions come without a dot or star: ["png", "jpg"] gives the patterns "*.png" and
      // "*.jpg".
      if (auto extensions = entry.find("extensions"); extensions != entry.end() && extensions->is_array())
        for (const auto& extension : *extensions)
          if (extension.is_string()) gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
      // The chooser takes over the filter's floating reference, so it is not released here.
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
  }
  // The parentheses around the new expression keep the macro from splitting it at the comma inside
  // the braces. From here the handler owns the pending state.
  g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), (new PendingChooser{multiple, std::move(answer)}));
  // Showing does not block: the function returns at once and the page is answered from
  // on_chooser_response.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Keeps the reply for the message dialog until its response handler has used it and deletes this.
struct PendingMessage {
  Answer answer;
};

// Shows a message with a single OK button and returns without waiting; the answer, true or false,
// is sent when the dialog responds.
void message_dialog(MainWindow& main, const json& args, Answer answer) {
  std::string kind = string_arg(args, "kind");
  // Any kind other than "error" or "warning", including none, is shown as information.
  GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  // The message goes through "%s" so that a percent sign in it is not read as a format directive.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(main.window), GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                             GTK_BUTTONS_OK, "%s", string_arg(args, "message").c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), string_arg(args, "title").c_str());
  // The plus turns the captureless lambda into a plain function pointer, which the G_CALLBACK cast
  // needs.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* pending = static_cast<PendingMessage*>(data);
                     gtk_widget_destroy(GTK_WIDGET(d));
                     // Closing the dialog without pressing OK gives another response code and so
                     // answers false.
                     pending->answer(ordered_json(response == GTK_RESPONSE_OK));
                     delete pending;
                   }),
                   new PendingMessage{std::move(answer)});
  gtk_widget_show(dialog);
}

// Notices that cannot be shown say so instead of vanishing.
app::CommandResult notify(const json& args) {
  // The library is initialised by the first notice and reused afterwards; if that fails, the next
  // notice tries again.
  if (!notify_is_initted() && !notify_init("quarro")) return std::unexpected("notification: could not reach the notification service");
  std::string title = string_arg(args, "title"), body = string_arg(args, "body");
  // The server reads markup in the body; what an agent asked must show as plain text.
  std::string markup = notification_body(body);
  NotifyNotification* notice = notify_notification_new(title.c_str(), markup.empty() ? nullptr : markup.c_str(), nullptr);
  GError* error = nullptr;
  bool shown = notify_notification_show(notice, &error);
  // The notice is only the local object and can be released whatever the outcome; the error is
  // separate and is still read below.
  g_object_unref(notice);
  if (!shown) {
    // The text is built before the error is freed, because the message belongs to it. The error
    // may be unset even on failure, hence the fallback words.
    std::string text = fmt::format("notification: {}", error ? error->message : "not shown");
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  return nullptr;
}

// "home", or "desktop": the person's desktop folder when it exists, else home, where a saved
// copy is easy to find.
app::CommandResult standard_folder(const json& args) {
  const std::string which = string_arg(args, "folder");
  // GLib owns this string and the desktop one below, so neither is freed.
  const char* home = g_get_home_dir();
  if (which == "home") return home;
  if (which != "desktop") return std::unexpected(fmt::format("path.standard_folder: unknown folder `{}`", which));
  // This is null when no desktop folder is configured, and a configured folder may have been
  // deleted; both cases fall back to home.
  const char* desktop = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
  if (desktop && g_file_test(desktop, G_FILE_TEST_IS_DIR)) return desktop;
  return home;
}

// The feed is asked off the main thread; the answer goes back through the thread-safe sink.
void check_update(MainWindow& main, Answer answer) {
  // The thread is detached and may outlast this call, so it takes its own copies of what it needs
  // from main instead of a reference to it.
  std::thread([program = main.program, updater = main.updater, answer = std::move(answer)] {
    // The network request runs before the lock is taken, so a slow feed does not hold up others
    // who need the stored offer.
    auto offer = check_for_update(update_settings(), kVersion, program, gateway::http_client());
    std::lock_guard lock(updater->mutex);
    // The previous offer is dropped first, so after a failed check, or one that finds nothing
    // newer, there is nothing to install.
    updater->offer.reset();
    if (!offer) return answer(std::unexpected(offer.error()));
    // A null answer tells the page that the check worked and no newer version was found.
    if (!offer->has_value()) return answer(nullptr);
    // The offer is kept for install_update_found, which installs this stored copy and takes no
    // address or signature from the page.
    updater->offer = **offer;
    answer(offer_json(**offer));
  }).detach();
}

// Installs the offer that an earlier check_update stored; without one it answers with an error.
// Download progress goes out as events, while the answer is sent once, at the end.
void install_update_found(MainWindow& main, Answer answer) {
  std::thread([program = main.program, updater = main.updater, events = main.events, answer = std::move(answer)] {
    std::optional<UpdateOffer> offer;
    {
      // The offer is copied under the lock and the lock released, so the long download does not
      // block a new check.
      std::lock_guard lock(updater->mutex);
      offer = updater->offer;
    }
    if (!offer) return answer(std::unexpected("update: no update was found to install"));
    auto installed = download_and_install(*offer, update_settings(), program, gateway::http_client(),
                                          [events](const ordered_json& progress) {
                                            // Without an event sink the progress is dropped and
                                            // the installation goes on.
                                            if (events) events->emit("updater-progress", progress);
                                          });
    if (!installed) return answer(std::unexpected(installed.error()));
    // Null means the new file is in place; the running process is still the old one until it is
    // restarted.
    answer(nullptr);
  }).detach();
}

// Starts the program again from where it was started, so an installed update is what runs; the
// history is closed first, so the new program finds every write in the file.
app::CommandResult restart(const MainWindow& main) {
  // The /proc link names the executable of the running process and serves when no program path is
  // known.
  const std::filesystem::path program = main.program.empty() ? "/proc/self/exe" : main.program;
  // A successful restart never returns here, so whatever text comes back describes a failure and
  // is wrapped as an error.
  return std::unexpected(
      main.hooks->with_history_closed([&] { return restart_program(main.options->arguments, program); }));
}

}  // namespace

// Replaces the current process image with the given program, passing the same arguments. It
// returns only if that fails, with the reason as text.
std::string restart_program(const std::vector<std::string>& arguments, const std::filesystem::path& program) {
  std::vector<char*> argv;
  // The pointers refer to the strings in arguments, which must stay unchanged until execv. The
  // cast only fits its signature; execv does not write to them.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  // execv finds the end of the list by this null pointer.
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  return fmt::format("restart: {}", std::strerror(errno));
}

// Runs one named operation and replies through answer. Dialogs and updater operations finish
// later, so they take the answer with them and return early; the others fill in a result that is
// sent at the end.
void run_shell_operation(MainWindow& main, std::string_view operation, const json& args, Answer answer) {
  GtkWindow* window = GTK_WINDOW(main.window);
  if (operation == "dialog.open" || operation == "dialog.save") {
    bool save = operation == "dialog.save";
    if (main.scripted_dialogs) {
      // A scripted answer is used up and sent without opening anything. Once the list is empty
      // next gives nothing, and the real dialog opens.
      if (auto scripted = main.scripted_dialogs->next(!save && bool_arg(args, "multiple"))) return answer(std::move(*scripted));
    }
    return file_dialog(main, save, args, std::move(answer));
  }
  if (operation == "dialog.message") return message_dialog(main, args, std::move(answer));
  if (operation == "updater.check") return check_update(main, std::move(answer));
  if (operation == "updater.download_and_install") return install_update_found(main, std::move(answer));

  // Operations with nothing to report, such as toggling or dragging, leave this null as their
  // success answer.
  app::CommandResult result = nullptr;
  if (operation == "app.name") result = kProductName;
  else if (operation == "app.version") result = kVersion;
  else if (operation == "app.identifier") result = kIdentifier;
  else if (operation == "window.title") result = gtk_window_get_title(window);
  else if (operation == "window.is_fullscreen") result = main.fullscreen;
  else if (operation == "window.is_maximized") result = static_cast<bool>(gtk_window_is_maximized(window));
  else if (operation == "window.is_focused") result = static_cast<bool>(gtk_window_is_active(window));
  else if (operation == "window.scale_factor") result = gtk_widget_get_scale_factor(main.window);
  else if (operation == "window.inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    result = ordered_json{{"width", width}, {"height", height}};
  } else if (operation == "window.toggle_maximize") {
    if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
    else gtk_window_maximize(window);
  } else if (operation == "window.start_dragging") {
    // The window manager takes over the move, so it needs the pointer's current screen position
    // and the button held, 1 being the primary one.
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(main.window)));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
  } else if (operation == "webview.set_zoom") {
    auto value = args.find("value");
    // The missing case is tested first because the end iterator must not be read. Zero, negative
    // numbers and strings such as "1.5" are refused.
    if (value == args.end() || !value->is_number() || value->get<double>() <= 0)
      result = std::unexpected("webview.set_zoom: expected a positive number `value`");
    else webkit_web_view_set_zoom_level(main.view, value->get<double>());
  } else if (operation == "notification.is_permission_granted") result = true;
  else if (operation == "notification.request_permission") result = "granted";
  else if (operation == "notification.notify") result = notify(args);
  else if (operation == "path.standard_folder") result = standard_folder(args);
  else if (operation == "process.restart") result = restart(main);
  else result = std::unexpected(fmt::format("{} is not available in this build", operation));
  answer(std::move(result));
}

}  // namespace quarro::desktop
