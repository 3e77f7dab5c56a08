// Named points after each file and keyring operation of a conversion, so a test can stop the process at each.
#pragma once

#include <string_view>

namespace quarro::vault {

using StepObserver = void (*)(std::string_view step);

// Installs the observer (none by default; only test processes install one).
void observe_steps(StepObserver observer);

// Reports that `step` has just been done.
void step_done(std::string_view step);

}  // namespace quarro::vault
