// How a provider call fails: one value with a technical text and a sentence for the person.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarro::gateway {

struct GatewayError {
  enum class Kind { Http, Api, Auth, RateLimited, Serialization, Other };
  Kind kind = Kind::Other;
  std::uint16_t status = 0;  // Api only
  // Http: the HTTP client's error text; Api, Auth and RateLimited: the reply body; Serialization: the
  // JSON reader's error; Other: the whole message.
  std::string text;
  // RateLimited: how many seconds the provider asked to wait (its Retry-After), when it said.
  std::optional<std::uint64_t> retry_after_s = std::nullopt;

  static GatewayError http(std::string text) { return {Kind::Http, 0, std::move(text)}; }
  static GatewayError api(std::uint16_t status, std::string body) { return {Kind::Api, status, std::move(body)}; }
  static GatewayError auth(std::string body) { return {Kind::Auth, 0, std::move(body)}; }
  static GatewayError rate_limited(std::string body = {}, std::optional<std::uint64_t> retry_after_s = std::nullopt) {
    return {Kind::RateLimited, 0, std::move(body), retry_after_s};
  }
  static GatewayError serialization(std::string text) { return {Kind::Serialization, 0, std::move(text)}; }
  static GatewayError other(std::string message) { return {Kind::Other, 0, std::move(message)}; }
  bool operator==(const GatewayError&) const = default;
};

// For a status outside 200..299, with the whole reply body: 401 Auth, 429 RateLimited (with the wait
// the provider asked for, when it did), else Api.
GatewayError error_for_status(std::uint16_t status, std::string body,
                              std::optional<std::uint64_t> retry_after_s = std::nullopt);
// A Retry-After header's wait in seconds: a number of seconds, or an HTTP date measured from `now`
// (0 once passed); nullopt for a value that is neither.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value, std::chrono::system_clock::time_point now);
std::string gateway_error_text(const GatewayError& error);
// A refusal over the key: Auth, or Api with status 401 or 403.
bool is_key_refusal(const GatewayError& error);
// Never includes the reply body.
std::string explain_gateway_error(const GatewayError& error);

// The provider's own words about a refused request, from the body of an Api or Auth error: the message
// of a JSON error reply, else a short plain-text body; one line of at most kReasonChars characters,
// empty when the reply carried none.
inline constexpr std::size_t kReasonChars = 240;
std::string provider_reason(const GatewayError& error);

// What the person reads: the explanation, then the provider's own reason when the reply carried one,
// then the wait it asked for.
// `key_sent` false: the call went out without a key, so a 401 or 403 asks for one rather than
// rejecting one.
std::string explain_for_person(const GatewayError& error, bool key_sent = true);

// What the person reads when a streamed request was answered with something that is not a stream and
// not a reply either: what came back (an HTML page, JSON, plain text, or nothing) and its first words.
std::string unexpected_reply_text(std::string_view body);

}  // namespace quarro::gateway
