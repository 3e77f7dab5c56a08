/*
 * Tries a D-Bus call first and falls back to opening the parent folder through the URL opener when
 * a step of that call fails.
 */
#include "platform/file_manager.h"

#include <gio/gio.h>

#include "platform/url_opener.h"

namespace quarro::platform {
namespace {

constexpr int kShowItemsTimeoutMs = 5000;

bool show_items(const std::filesystem::path& file) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // A relative path has no file URI, so it gives null here and leads to the folder fallback.
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  if (!uri) {
    g_object_unref(bus);
    return false;
  }
  const gchar* uris[] = {uri, nullptr};
  // Blocks for up to 5 seconds. The call takes over the floating GVariant, so only uri, bus and
  // reply are released here.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr,
      &error);
  g_free(uri);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& file) {
  if (show_items(file)) return {};
  return open_url_in_browser(file.parent_path().string());
}

}  // namespace quarro::platform
