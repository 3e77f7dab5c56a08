// How a provider call fails: one value with a technical text and a sentence for the person.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarro::gateway {

struct GatewayError {
  enum class Kind { Http, Api, Auth, RateLimited, Serialization, Other };
  Kind kind = Kind::Other;
  std::uint16_t status = 0;  // Api only
  // Http: the HTTP client's error text; Api and Auth: the reply body; Serialization: the JSON
  // reader's error; Other: the whole message.
  std::string text;

  static GatewayError http(std::string text) { return {Kind::Http, 0, std::move(text)}; }
  static GatewayError api(std::uint16_t status, std::string body) { return {Kind::Api, status, std::move(body)}; }
  static GatewayError auth(std::string body) { return {Kind::Auth, 0, std::move(body)}; }
  static GatewayError rate_limited() { return {Kind::RateLimited, 0, {}}; }
  static GatewayError serialization(std::string text) { return {Kind::Serialization, 0, std::move(text)}; }
  static GatewayError other(std::string message) { return {Kind::Other, 0, std::move(message)}; }
  bool operator==(const GatewayError&) const = default;
};

// For a status outside 200..299, with the whole reply body: 401 Auth, 429 RateLimited, else Api.
GatewayError error_for_status(std::uint16_t status, std::string body);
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

// What the person reads: the explanation, then the provider's own reason when the reply carried one.
// `key_sent` false: the call went out without a key, so a 401 or 403 asks for one rather than
// rejecting one.
std::string explain_for_person(const GatewayError& error, bool key_sent = true);

}  // namespace quarro::gateway
