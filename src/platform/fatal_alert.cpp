/*
 * Keeps one process-wide callback behind a mutex, and showing an alert while none is installed
 * does nothing.
 */
#include "platform/fatal_alert.h"

#include <mutex>

namespace quarro::platform {
namespace {
std::mutex alert_mutex;
FatalAlert& current_alert() {
  static FatalAlert alert;
  return alert;
}
}  // namespace

void set_fatal_alert(FatalAlert alert) {
  std::lock_guard lock(alert_mutex);
  current_alert() = std::move(alert);
}

void show_fatal_alert(std::string_view title, std::string_view text) {
  FatalAlert alert;
  {
    // Copied out so that the lock is not held while a modal alert waits.
    std::lock_guard lock(alert_mutex);
    alert = current_alert();
  }
  if (alert) alert(title, text);
}

}  // namespace quarro::platform
