// A Secret Service that never answers: owns org.freedesktop.secrets on the session bus, swallows every
// call made to it, and runs the given command meanwhile; exits with the command's status.
#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Runs on the bus connection's worker thread: a method call that never reaches a handler is never answered.
GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: silent_secret_service COMMAND [ARG...]\n");
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "silent_secret_service: no session bus: %s\n", error->message);
    return 2;
  }
  g_dbus_connection_add_filter(bus, swallow_calls, nullptr, nullptr);
  constexpr guint32 kDoNotQueue = 4;
  constexpr guint32 kPrimaryOwner = 1;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, &error);
  if (!reply) {
    std::fprintf(stderr, "silent_secret_service: could not ask for the name: %s\n", error->message);
    return 2;
  }
  guint32 outcome = 0;
  g_variant_get(reply, "(u)", &outcome);
  g_variant_unref(reply);
  if (outcome != kPrimaryOwner) {
    std::fprintf(stderr, "silent_secret_service: org.freedesktop.secrets is owned by another program\n");
    return 2;
  }
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
