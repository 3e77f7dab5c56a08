// The one interface through which the rest of the system reaches a model endpoint.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "gateway/chat_types.h"
#include "gateway/cost.h"
#include "gateway/gateway_error.h"
#include "gateway/http_provider.h"
#include "gateway/model_info.h"
#include "gateway/provider_kind.h"
#include "gateway/stream_readers.h"

namespace quarro::gateway {

// Safe to use from several threads at once; held through shared handles.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual ProviderKind kind() const = 0;
  virtual const std::string& label() const = 0;
  // The last discovered list, else the endpoint's static list.
  virtual std::vector<ModelInfo> models() const = 0;
  virtual bool is_local() const = 0;
  // Blocks for the listing's network work; `stop` ends it early, with an error.
  virtual std::expected<std::vector<ModelInfo>, GatewayError> discover(std::stop_token stop) = 0;
  // nullptr when the provider has no endpoint record.
  virtual const Endpoint* endpoint() const = 0;
  virtual std::vector<std::pair<std::string, RateEntry>> discovered_prices() const = 0;
  virtual void note_text_tool_calls(const std::string& model_id) = 0;
  virtual ModelQuirks model_quirks(const std::string& model_id) const = 0;
  // The whole exchange; `stop` ends it early, with an error.
  virtual std::expected<ChatResponse, GatewayError> chat(ChatRequest request, std::stop_token stop) = 0;
  // Returns once the reply has begun; until then `stop` or passing `give_up` ends the call at once.
  // The request is only read, so that a caller can lend it a long conversation instead of a copy.
  virtual std::expected<StreamReceiver, GatewayError> chat_stream(
      const ChatRequest& request, std::stop_token stop,
      std::optional<std::chrono::steady_clock::time_point> give_up) = 0;
  // Whether a call could go out at all: a keyed endpoint without its key serves no model.
  virtual bool can_be_called() const { return true; }
  // Whether a model listing carries a key; one that goes out without a key and is refused is asking for one.
  virtual bool sends_key() const { return true; }
  // Whether its models are being asked for now: until the answer, its list may still grow.
  virtual bool being_asked() const { return false; }
  // Whether a chat call carries a key: chat calls send the key they hold whatever the endpoint's
  // authentication, so a local endpoint with a saved key sends it too.
  virtual bool chat_sends_key() const { return sends_key(); }
};

using ProviderHandle = std::shared_ptr<Provider>;
using ProviderList = std::vector<ProviderHandle>;

using ChatOutcome = std::expected<ChatResponse, GatewayError>;

// The provider's whole reply, asked on a thread of its own so that the waiter can give up: nullopt
// when `limit` (if any) passes or `stop` fires first, or when no thread can be made. An abandoned
// call finishes on its thread, which holds the provider, and its reply is dropped; `stop` ends the
// call there too.
std::optional<ChatOutcome> chat_abandonable(const ProviderHandle& provider, ChatRequest request,
                                            std::optional<std::chrono::milliseconds> limit,
                                            std::stop_token stop = {});

// The provider of one HTTP endpoint.
class HttpEndpointProvider final : public Provider {
 public:
  HttpEndpointProvider(Endpoint endpoint, std::string api_key, HttpClients clients = {})
      : http_(std::move(endpoint), std::move(api_key), std::move(clients)) {}

  ProviderKind kind() const override;
  const std::string& label() const override { return http_.endpoint().label; }
  std::vector<ModelInfo> models() const override;
  bool is_local() const override { return http_.endpoint().is_local; }
  std::expected<std::vector<ModelInfo>, GatewayError> discover(std::stop_token stop) override;
  const Endpoint* endpoint() const override { return &http_.endpoint(); }
  std::vector<std::pair<std::string, RateEntry>> discovered_prices() const override;
  void note_text_tool_calls(const std::string& model_id) override;
  ModelQuirks model_quirks(const std::string& model_id) const override;
  std::expected<ChatResponse, GatewayError> chat(ChatRequest request, std::stop_token stop) override;
  std::expected<StreamReceiver, GatewayError> chat_stream(
      const ChatRequest& request, std::stop_token stop,
      std::optional<std::chrono::steady_clock::time_point> give_up) override;
  bool can_be_called() const override;
  bool sends_key() const override;
  bool being_asked() const override { return http_.being_listed(); }
  bool chat_sends_key() const override { return !http_.api_key().empty(); }

  HttpProvider& http() { return http_; }

 private:
  HttpProvider http_;
};

}  // namespace quarro::gateway
