// The command bridge: the page posts one JSON string, the core answers one JSON string or an error.
#include <fmt/format.h>

#include "app/bridge.h"
#include "base/json.h"
#include "desktop/bridge_message.h"
#include "desktop/main_window.h"
#include "desktop/permissions.h"

namespace quarro::desktop {
namespace {

// One pending reply; answered on the main thread, whichever thread the result comes from.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  app::CommandResult result;

  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

gboolean answer_on_main_thread(gpointer raw) {
  auto* pending = static_cast<PendingReply*>(raw);
  if (pending->result) {
    const std::string text = to_json_text(*pending->result);
    JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(pending->reply, pending->result.error().c_str());
  }
  return G_SOURCE_REMOVE;
}

app::ReplyHandle::Sink reply_sink(WebKitScriptMessageReply* reply, JSCContext* context) {
  // Freed once answered; every call is answered once (unknown names by the bridge itself).
  auto* raw = new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)), {}};
  return [raw](app::CommandResult result) {
    raw->result = std::move(result);
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, answer_on_main_thread, raw,
                               [](gpointer done) { delete static_cast<PendingReply*>(done); });
  };
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* main = static_cast<MainWindow*>(data);
  auto sink = reply_sink(reply, jsc_value_get_context(message));
  const char* page = webkit_web_view_get_uri(main->view);
  if (!page || !is_own_page(page)) {
    sink(std::unexpected("the command bridge answers only quarro's own pages"));
    return TRUE;
  }
  if (!jsc_value_is_string(message)) {
    sink(std::unexpected("unreadable bridge message: expected one JSON string"));
    return TRUE;
  }
  // As bytes, so a NUL inside the string reaches the reader (which refuses it) instead of ending the text.
  GBytes* bytes = jsc_value_to_string_as_bytes(message);
  gsize size = 0;
  const auto* text = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  auto parsed = parse_bridge_message(text ? std::string_view(text, size) : std::string_view());
  if (bytes) g_bytes_unref(bytes);
  if (!parsed) {
    sink(std::unexpected(parsed.error()));
    return TRUE;
  }
  if (is_shell_operation(parsed->name)) {
    if (auto granted = check_shell_operation(main->label, parsed->name); !granted) {
      sink(std::unexpected(granted.error()));
      return TRUE;
    }
    run_shell_operation(*main, parsed->name, parsed->args, std::move(sink));
    return TRUE;
  }
  app::deliver(*main->dispatcher, std::move(parsed->name), std::move(parsed->args), std::move(sink));
  return TRUE;
}

}  // namespace

void connect_page_bridge(MainWindow& main, WebKitUserContentManager* content) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quarro", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::quarro", G_CALLBACK(on_message), &main);
}

}  // namespace quarro::desktop
