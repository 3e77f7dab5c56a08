#include "gateway/gateway_error.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace quarro::gateway {

GatewayError error_for_status(std::uint16_t status, std::string body) {
  if (status == 401) return GatewayError::auth(std::move(body));
  if (status == 429) return GatewayError::rate_limited();
  return GatewayError::api(status, std::move(body));
}

std::string gateway_error_text(const GatewayError& error) {
  using K = GatewayError::Kind;
  switch (error.kind) {
    case K::Http: return fmt::format("HTTP request failed: {}", error.text);
    case K::Api: return fmt::format("API error: {} {}", error.status, error.text);
    case K::Auth: return fmt::format("Authentication failed: {}", error.text);
    case K::RateLimited: return "Rate limited — try again later";
    case K::Serialization: return fmt::format("Serialization error: {}", error.text);
    case K::Other: return error.text;
  }
  return error.text;
}

bool is_key_refusal(const GatewayError& error) {
  return error.kind == GatewayError::Kind::Auth ||
         (error.kind == GatewayError::Kind::Api && (error.status == 401 || error.status == 403));
}

std::string explain_gateway_error(const GatewayError& error) {
  using K = GatewayError::Kind;
  const std::string rejected =
      "That key was rejected. Check it was copied whole, and that it is a key for this provider.";
  const std::string too_many = "Too many requests for now. Waiting a moment and sending again usually clears it.";
  switch (error.kind) {
    case K::Http:
      return "Could not reach the provider. Check the connection, or the address if this is one you added yourself.";
    case K::Auth: return rejected;
    case K::RateLimited: return too_many;
    case K::Serialization: return "The provider replied with something quarro could not read.";
    case K::Other: return error.text;
    case K::Api: break;
  }
  if (error.status == 401 || error.status == 403) return rejected;
  if (error.status == 404) return "The provider has no model at that address. Most of them want the address to end in /v1.";
  if (error.status == 429) return too_many;
  if (error.status <= 499) return fmt::format("The provider refused the request (code {}).", error.status);
  return fmt::format("The provider is having trouble at their end (code {}). This is usually temporary.", error.status);
}

namespace {

// Bodies larger than this are not read for a reason: an error reply that size is not a message.
constexpr std::size_t kReasonBodyLimit = 16 * 1024;

// The message an error reply's JSON carries, in the shapes providers use.
std::string json_message(const nlohmann::json& body) {
  if (!body.is_object()) return {};
  if (auto error = body.find("error"); error != body.end()) {
    if (error->is_string()) return error->get<std::string>();
    if (error->is_object())
      if (auto message = error->find("message"); message != error->end() && message->is_string())
        return message->get<std::string>();
  }
  for (const char* key : {"message", "detail"})
    if (auto found = body.find(key); found != body.end() && found->is_string()) return found->get<std::string>();
  return {};
}

// One line: runs of whitespace become one space and invisible characters go; cut with "…" past the limit.
std::string one_line(std::string_view text) {
  std::string line;
  bool space = false;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char c = decode_utf8_char(text.substr(at));
    at += c.size;
    if (c.c && is_unicode_whitespace(*c.c)) {
      space = !line.empty();
      continue;
    }
    if (c.c && is_invisible_character(*c.c)) continue;
    if (space) line += ' ';
    space = false;
    append_utf8(line, c.c.value_or(U'\uFFFD'));
  }
  if (count_chars(line) <= kReasonChars) return line;
  std::string cut(trim_end_unicode(cut_chars(line, kReasonChars - 1)));
  return cut + "…";
}

}  // namespace

std::string provider_reason(const GatewayError& error) {
  using K = GatewayError::Kind;
  if ((error.kind != K::Api && error.kind != K::Auth) || error.text.size() > kReasonBodyLimit) return {};
  std::string_view body = trim_unicode(error.text);
  if (body.empty()) return {};
  std::string reason;
  if (body.front() == '{' || body.front() == '[') {
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return {};
    reason = json_message(parsed);
  } else if (body.front() != '<') {  // an HTML page is a proxy's, not the provider's words
    reason = std::string(body);
  }
  return one_line(reason);
}

std::string explain_for_person(const GatewayError& error, bool key_sent) {
  std::string sentence = !key_sent && is_key_refusal(error) ? "The provider asked for a key, and this connection sends none."
                                               : explain_gateway_error(error);
  const std::string reason = provider_reason(error);
  if (reason.empty()) return sentence;
  return fmt::format("{} The provider said: “{}”", sentence, reason);
}

}  // namespace quarro::gateway
