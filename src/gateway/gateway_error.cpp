#include "gateway/gateway_error.h"

#include <fmt/format.h>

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

}  // namespace quarro::gateway
