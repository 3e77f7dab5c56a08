// How far a folder lets agents act without asking: the guard's ceiling for that folder.
#pragma once

#include <optional>
#include <string_view>

namespace quarro::guard {

// Stored as text; guarded is the default and every fallback.
enum class TrustLevel { trusted = 0, guarded = 1, locked = 2 };

// "trusted", "guarded", "locked": the wire and table form.
std::string_view trust_level_text(TrustLevel level);
// Exactly one of the three texts, else nullopt.
std::optional<TrustLevel> parse_trust_level(std::string_view text);
// "Trusted", "Guarded", "Locked": the form shown inside guard reasons.
std::string_view trust_level_display(TrustLevel level);

}  // namespace quarro::guard
