/*
 * Sends a chat request to a provider over HTTP and turns the reply into a stream of events or one
 * finished response. Both entry points go through prepare, which picks the address, headers, body
 * and HTTP client from the kind of client the provider holds. stream_chat lets a reader fill a
 * channel while the body arrives; send_chat waits for the whole body and parses it with the reader
 * for that protocol. Failures of the exchange, of the status and of the parse each become a
 * GatewayError.
 */
#include "gateway/chat_call.h"

#include <fmt/format.h>

#include "base/text.h"
#include "gateway/anthropic_body.h"
#include "gateway/openai_body.h"
#include "gateway/provider_json.h"
#include "gateway/sse.h"

namespace quarro::gateway {
namespace {

using nlohmann::json;

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Carries what a call needs after the protocol was chosen, so that the callers do not look into
// the provider's variant again.
struct Prepared {
  HttpRequest request;
  // Not owned: it points into the provider's client, so the provider must outlive the call.
  const HttpClient* client;
  // Selects the matching reply reader, since the two protocols shape their replies differently.
  bool anthropic;
};

// The stream flag decides two things that must agree: what the body asks for and which of the two
// HTTP clients carries it.
Prepared prepare(const HttpProvider& provider, const ChatRequest& request, bool stream) {
  Prepared p;
  if (const auto* a = std::get_if<AnthropicClient>(&provider.client())) {
    p.request.url = fmt::format("{}/messages", a->base_url);
    p.request.headers = anthropic_headers(provider.api_key());
    p.request.body = write_anthropic_body_text(request, stream, a->first_party_host);
    p.client = stream ? &a->streaming_http : &a->http;
    p.anthropic = true;
  } else {
    // std::get throws if the variant holds something else, so a third client type needs a branch
    // of its own before this one.
    const auto& o = std::get<OpenAiClient>(provider.client());
    p.request.url = fmt::format("{}/chat/completions", trim_trailing_slashes(o.base_url));
    p.request.headers = openai_headers(provider.api_key());
    p.request.body = write_openai_body_text(request, stream);
    p.client = stream ? &o.streaming_http : &o.http;
    p.anthropic = false;
  }
  return p;
}

// A failed exchange is the way to the provider at fault, unless the reply's head was too large to read.
GatewayError exchange_error(std::string text) {
  // The failure arrives only as text, so its cause is found by searching for a known phrase.
  // Shifting by 10 turns bytes into KiB: a limit of 65536 would be shown as 64.
  if (text.find(kReplyHeadersTooLarge) != std::string::npos)
    return GatewayError::other(fmt::format("The provider's reply could not be read: its headers were too large (over {} KiB).",
                                           kMaxReplyHeaderBytes >> 10));
  return GatewayError::http(std::move(text));
}

// Redirects count as failures here: a 302 takes the error path just as a 500 does.
bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Retry-After may hold a date instead of a number of seconds, so the wall-clock time is passed
// along to measure from. No header gives no value.
std::optional<std::uint64_t> retry_after(const std::vector<std::pair<std::string, std::string>>& headers) {
  const auto value = header_named(headers, "retry-after");
  return value ? retry_after_seconds(*value, std::chrono::system_clock::now()) : std::nullopt;
}

// A 2xx reply that carries only an error object is a failure, not an empty answer.
bool is_error_only(const json& reply, bool anthropic) {
  const json* error = member(reply, "error");
  // Some replies carry "error": null beside a normal answer, which must not count as a failure. An
  // error object next to "content" or "choices" does not count either, because there is an answer
  // to read.
  if (!error || error->is_null()) return false;
  return anthropic ? !member(reply, "content") : !member(reply, "choices");
}

}  // namespace

// Returns once the reply's status is known and, on success, leaves the events to be drawn from the
// receiver. Failures up to that point come back as the error, not as events.
std::expected<StreamReceiver, GatewayError> stream_chat(const HttpProvider& provider, const ChatRequest& request,
                                                        std::stop_token stop,
                                                        std::optional<std::chrono::steady_clock::time_point> give_up) {
  Prepared p = prepare(provider, request, true);
  // Taken before the connection is opened, so times the reader measures from it include the wait
  // for the reply.
  const auto start = MonotonicClock::now();
  // Shared by the reader that writes events and the receiver returned below, so the channel lives
  // until both have let go of it.
  auto events = std::make_shared<Channel<StreamEvent>>(kStreamEventCapacity);
  // A successful reply is read where it is received; an error's body comes back whole below.
  auto reader_for = [events, model = request.model, start, anthropic = p.anthropic](
                        std::uint16_t status, std::stop_token app_end) -> std::unique_ptr<BodyReader> {
    if (!is_success(status)) return nullptr;
    if (anthropic) return anthropic_stream_reader(model, start, events, std::move(app_end));
    return openai_stream_reader(model, start, events, std::move(app_end));
  };
  // The request is moved out here, so p.request must not be used afterwards. The stop token is
  // copied because reading an error body needs it again.
  auto reply = p.client->open(std::move(p.request), stop, give_up, std::move(reader_for));
  if (!reply) return std::unexpected(exchange_error(std::move(reply.error())));
  if (!is_success(reply->status)) {
    auto body = reply->body.read_all(stop, give_up);
    // If the error's body cannot be read, the transport failure is reported in place of the
    // status.
    if (!body) return std::unexpected(GatewayError::http(body.error()));
    return std::unexpected(error_for_status(reply->status, lossy_utf8(*body), retry_after(reply->headers)));
  }
  // The reader ends when its receiver goes (Stop, a turn's time limit) or when the app ends.
  return StreamReceiver(events, std::move(reply->body));
}

// Uses the first choice only and tolerates missing members: a reply without choices gives a
// response with no blocks. Blocks are added as reasoning, text, then tool calls. The one failure
// is a tool call whose arguments are nested too deeply.
std::expected<ChatResponse, std::string> read_openai_reply(const json& reply, const std::string& request_model) {
  ChatResponse response;
  const std::string* model = string_member(reply, "model");
  response.model = model ? *model : request_model;
  const json* choices = member(reply, "choices");
  const json* choice = choices && choices->is_array() && !choices->empty() ? &(*choices)[0] : nullptr;
  const json* message = choice ? object_member(*choice, "message") : nullptr;
  if (message) {
    if (const std::string* reasoning = string_member(*message, "reasoning_content"); reasoning && !reasoning->empty()) {
      response.blocks.push_back(ThinkingBlock{*reasoning, std::nullopt});
    }
    if (const std::string* content = string_member(*message, "content"); content && !content->empty()) {
      response.blocks.push_back(TextBlock{*content});
    }
    if (const json* calls = member(*message, "tool_calls"); calls && calls->is_array()) {
      for (const json& call : *calls) {
        const std::string* id = string_member(call, "id");
        const json* function = object_member(call, "function");
        const std::string* name = function ? string_member(*function, "name") : nullptr;
        const std::string* args = function ? string_member(*function, "arguments") : nullptr;
        // The arguments are JSON inside a string, so they need a parse of their own. A call
        // without them is read as "{}", an empty input.
        const std::string text = args ? *args : "{}";
        auto parsed = parse_provider_json(text);
        // Excess depth fails the whole reply, while other unreadable text is kept: arguments of
        // {"a": cut off there become an object with that text under "__quarro_unparsed_arguments",
        // and the call is not lost.
        if (!parsed && parsed.error() == kProviderJsonTooDeep) return std::unexpected(std::string(kProviderJsonTooDeep));
        json input = parsed ? std::move(*parsed) : json{{"__quarro_unparsed_arguments", text}};
        response.blocks.push_back(ToolUseBlock{id ? *id : "", name ? *name : "", std::move(input)});
      }
    }
  }
  response.content = text_of(response.blocks);
  response.stop_reason = openai_stop_reason(choice ? string_member(*choice, "finish_reason") : nullptr);
  if (const json* usage = object_member(reply, "usage")) {
    // Must come before the input count, which is worked out with the cached count as an argument.
    response.usage.cache_read_tokens = openai_cached_tokens(*usage);
    response.usage.input_tokens = openai_input_tokens(*usage, response.usage.cache_read_tokens);
    response.usage.output_tokens = token_count_member(*usage, "completion_tokens").value_or(0);
    if (const json* details = object_member(*usage, "completion_tokens_details")) {
      response.usage.reasoning_tokens = token_count_member(*details, "reasoning_tokens");
    }
  }
  response.provider = ProviderKind::openai();
  return response;
}

// Has no failure path: elements with no type or an unlisted one are skipped, and missing strings
// become empty. Blocks keep the order of the reply.
ChatResponse read_anthropic_reply(const json& reply, const std::string& request_model) {
  ChatResponse response;
  const std::string* model = string_member(reply, "model");
  response.model = model ? *model : request_model;
  if (const json* content = member(reply, "content"); content && content->is_array()) {
    for (const json& element : *content) {
      const std::string* type = string_member(element, "type");
      if (!type) continue;
      if (*type == "text" || *type == "content_text") {
        const std::string* text = string_member(element, "text");
        response.blocks.push_back(TextBlock{text ? *text : ""});
      } else if (*type == "tool_use") {
        const std::string* id = string_member(element, "id");
        const std::string* name = string_member(element, "name");
        const json* input = member(element, "input");
        // A missing input becomes JSON null, not an empty object.
        response.blocks.push_back(ToolUseBlock{id ? *id : "", name ? *name : "", input ? *input : json(nullptr)});
      } else if (*type == "thinking") {
        const std::string* text = string_member(element, "thinking");
        const std::string* signature = string_member(element, "signature");
        response.blocks.push_back(
            ThinkingBlock{text ? *text : "", signature ? std::optional<std::string>(*signature) : std::nullopt});
      }
    }
  }
  // Built from the finished blocks, so it has to follow the loop.
  response.content = text_of(response.blocks);
  response.stop_reason = anthropic_stop_reason(string_member(reply, "stop_reason"));
  if (const json* usage = object_member(reply, "usage")) {
    Usage& u = response.usage;
    // The two main counts fall back to 0, while the cache counts stay empty when absent, which
    // keeps "not reported" apart from zero.
    u.input_tokens = token_count_member(*usage, "input_tokens").value_or(0);
    u.output_tokens = token_count_member(*usage, "output_tokens").value_or(0);
    u.cache_read_tokens = token_count_member(*usage, "cache_read_input_tokens");
    u.cache_write_tokens = token_count_member(*usage, "cache_creation_input_tokens");
    if (const json* creation = object_member(*usage, "cache_creation")) {
      u.cache_write_5m_tokens = token_count_member(*creation, "ephemeral_5m_input_tokens");
      u.cache_write_1h_tokens = token_count_member(*creation, "ephemeral_1h_input_tokens");
    }
    u.calls = 1;
  }
  response.provider = ProviderKind::anthropic();
  return response;
}

// The checks run from the outside in: exchange, status, JSON, error-only reply, then content. The
// status comes before the parse because an error body need not be JSON.
std::expected<ChatResponse, GatewayError> send_chat(const HttpProvider& provider, ChatRequest request,
                                                    std::stop_token stop) {
  Prepared p = prepare(provider, request, false);
  auto reply = p.client->send(p.request, std::move(stop));
  if (!reply) return std::unexpected(exchange_error(std::move(reply.error())));
  // Converted once, up front, so that the parser and the error messages work on the same text.
  std::string body = lossy_utf8(reply->body);
  if (!is_success(reply->status))
    return std::unexpected(error_for_status(reply->status, std::move(body), retry_after(reply->headers)));
  auto parsed = parse_provider_json(body);
  if (!parsed) return std::unexpected(GatewayError::serialization(std::move(parsed.error())));
  // Must come before the readers, which would turn such a reply into an empty response. The error
  // keeps the 2xx status it came with.
  if (is_error_only(*parsed, p.anthropic)) return std::unexpected(GatewayError::api(reply->status, std::move(body)));
  if (p.anthropic) return read_anthropic_reply(*parsed, request.model);
  auto response = read_openai_reply(*parsed, request.model);
  if (!response) return std::unexpected(GatewayError::serialization(std::move(response.error())));
  return std::move(*response);
}

}  // namespace quarro::gateway
