// Base64 with the standard alphabet and padding; decoding accepts only the canonical form.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quarro {

std::string encode_base64(std::string_view bytes);
// The same text appended to `out`, which then needs no copy to follow a prefix.
void append_base64(std::string& out, std::string_view bytes);

// Refuses whitespace, missing or misplaced padding, and unused bits that are not zero, so that
// every accepted text is exactly what encode_base64 would write.
std::expected<std::string, std::string> decode_base64(std::string_view text);

// The URL-safe alphabet ("-" and "_") without padding; refuses "+", "/" and "=".
std::expected<std::string, std::string> decode_base64_url(std::string_view text);

}  // namespace quarro
