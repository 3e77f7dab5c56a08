/*
 * Keeps one process-wide observer pointer and, while it is set, calls it with each reported step.
 */
#include "vault/steps.h"

#include <atomic>

namespace quarro::vault {
namespace {

std::atomic<StepObserver>& observer() {
  static std::atomic<StepObserver> installed{nullptr};
  return installed;
}

}  // namespace

void observe_steps(StepObserver installed) { observer().store(installed, std::memory_order_release); }

void step_done(std::string_view step) {
  // One load, so the check and the call use the same pointer.
  if (auto* seen = observer().load(std::memory_order_acquire)) seen(step);
}

}  // namespace quarro::vault
