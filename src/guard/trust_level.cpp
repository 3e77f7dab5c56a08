/*
 * Converts trust levels to text and back: what trust_level_text writes parse_trust_level reads,
 * while the capitalised display form does not parse.
 */
#include "guard/trust_level.h"

namespace quarro::guard {

std::string_view trust_level_text(TrustLevel level) {
  switch (level) {
    case TrustLevel::trusted: return "trusted";
    case TrustLevel::guarded: return "guarded";
    case TrustLevel::locked: return "locked";
  }
  // Only a value cast from outside the enumerators gets here, and it reads as guarded.
  return "guarded";
}

std::optional<TrustLevel> parse_trust_level(std::string_view text) {
  if (text == "trusted") return TrustLevel::trusted;
  if (text == "guarded") return TrustLevel::guarded;
  if (text == "locked") return TrustLevel::locked;
  return std::nullopt;
}

std::string_view trust_level_display(TrustLevel level) {
  switch (level) {
    case TrustLevel::trusted: return "Trusted";
    case TrustLevel::guarded: return "Guarded";
    case TrustLevel::locked: return "Locked";
  }
  return "Guarded";
}

}  // namespace quarro::guard
