#include "gateway/provider.h"

#include <system_error>
#include <thread>

#include "base/oneshot.h"
#include "gateway/chat_call.h"
#include "gateway/discovery.h"

namespace quarro::gateway {

ProviderKind HttpEndpointProvider::kind() const { return provider_kind_from_name(http_.endpoint().id); }

std::vector<ModelInfo> HttpEndpointProvider::models() const {
  if (auto cached = http_.cached_models()) return *cached;
  return static_model_infos(http_.endpoint());
}

bool HttpEndpointProvider::can_be_called() const {
  const Endpoint& endpoint = http_.endpoint();
  // A key the keyring has not handed over yet may still come; only a known absence rules it out.
  return endpoint.enabled && (endpoint.is_local || endpoint.auth.kind == AuthMode::Kind::None || http_.key_pending() ||
                              !http_.api_key().empty());
}

bool HttpEndpointProvider::sends_key() const { return gateway::sends_key(http_); }

std::expected<std::vector<ModelInfo>, GatewayError> HttpEndpointProvider::discover(std::stop_token stop) {
  http_.settle_key();
  return list_provider_models(http_, stop);
}

std::vector<std::pair<std::string, RateEntry>> HttpEndpointProvider::discovered_prices() const {
  return http_.discovered_prices();
}

void HttpEndpointProvider::note_text_tool_calls(const std::string& model_id) { http_.mark_text_tool_calls(model_id); }

ModelQuirks HttpEndpointProvider::model_quirks(const std::string& model_id) const {
  return http_.quirks_for(model_id).value_or(ModelQuirks{});
}

std::expected<ChatResponse, GatewayError> HttpEndpointProvider::chat(ChatRequest request, std::stop_token stop) {
  http_.settle_key();
  if (!http_.api_key().empty() && !key_may_travel_to(http_.endpoint().base_url))
    return std::unexpected(GatewayError::other(key_refused_over_http(http_.endpoint().base_url)));
  return send_chat(http_, std::move(request), std::move(stop));
}

std::expected<StreamReceiver, GatewayError> HttpEndpointProvider::chat_stream(
    const ChatRequest& request, std::stop_token stop, std::optional<std::chrono::steady_clock::time_point> give_up) {
  http_.settle_key();
  if (!http_.api_key().empty() && !key_may_travel_to(http_.endpoint().base_url))
    return std::unexpected(GatewayError::other(key_refused_over_http(http_.endpoint().base_url)));
  return stream_chat(http_, request, std::move(stop), give_up);
}

std::optional<ChatOutcome> chat_abandonable(const ProviderHandle& provider, ChatRequest request,
                                            std::optional<std::chrono::milliseconds> limit, std::stop_token stop) {
  auto [sender, receiver] = make_oneshot<ChatOutcome>();
  try {
    // The call ends with the waiter's stop too, so it does not hold its connection once nobody waits.
    std::thread([provider, request = std::move(request), sender = std::move(sender), stop]() mutable {
      // Nobody is left to hear of a throw here; the waiter sees the sender gone instead.
      try {
        sender.send(provider->chat(std::move(request), stop));
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread to ask on
  }
  if (!limit) return receiver.wait(stop);
  auto reply = receiver.wait_for(*limit, stop);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

}  // namespace quarro::gateway
