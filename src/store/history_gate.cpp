/*
 * Makes threads wait on one process-wide shared mutex while another holds it exclusively; a
 * thread-local flag keeps the holder from blocking on itself.
 */
#include "store/history_gate.h"

namespace quarro::store {
namespace {

std::shared_mutex& gate() {
  static std::shared_mutex mutex;
  return mutex;
}

thread_local bool holds_gate = false;

}  // namespace

HistoryGate::Hold::Hold() : lock_(gate()) { holds_gate = true; }

HistoryGate::Hold::~Hold() { holds_gate = false; }

void HistoryGate::pass() {
  if (holds_gate) return;
  std::shared_lock wait(gate());
}

}  // namespace quarro::store
