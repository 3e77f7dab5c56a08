// What the parts of the risk classing give one another: the class of a command (risk.cpp), git's
// judgement (git_judgement.cpp) and sed's scripts (sed_scripts.cpp) share the order of the classes,
// and the class of a command takes sed's from the reading of its scripts.
#pragma once

#include <string_view>
#include <vector>

#include "guard/risk.h"

namespace quarro::guard::risk_parts {

// The riskier of two classes.
inline Risk max(Risk a, Risk b) { return static_cast<int>(a) >= static_cast<int>(b) ? a : b; }

// The class of a sed command line: what its options make it, and each script it runs.
Risk sed_risk(const SimpleCommand& command, const std::vector<std::string_view>& words);

}  // namespace quarro::guard::risk_parts
