// The two chat calls of a provider: streamed (events on a bounded channel) and whole.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>

#include "gateway/chat_types.h"
#include "gateway/gateway_error.h"
#include "gateway/http_provider.h"
#include "gateway/stream_readers.h"

namespace quarro::gateway {

// Returns once the reply head is in; on a 2xx status a reader task feeds the receiver. Until then
// (an error status's body included) `stop` or passing `give_up` aborts the exchange at once.
std::expected<StreamReceiver, GatewayError> stream_chat(const HttpProvider& provider, const ChatRequest& request,
                                                        std::stop_token stop = {},
                                                        std::optional<std::chrono::steady_clock::time_point> give_up = {});

std::expected<ChatResponse, GatewayError> send_chat(const HttpProvider& provider, ChatRequest request,
                                                    std::stop_token stop = {});

// The readers of whole (non-streamed) replies, by dialect.
// The OpenAI-style reader fails only on tool arguments nested too deep to keep.
std::expected<ChatResponse, std::string> read_openai_reply(const nlohmann::json& reply, const std::string& request_model);
ChatResponse read_anthropic_reply(const nlohmann::json& reply, const std::string& request_model);

}  // namespace quarro::gateway
