// Chat-completions replies for the fake provider to serve: streamed text and tool calls, and whole replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_provider.h"

namespace quarro::test::openai {

// The usage a reply reports.
struct Tokens {
  std::uint64_t prompt = 100;
  std::uint64_t completion = 20;
  std::optional<std::uint64_t> reasoning{};

  nlohmann::json to_json() const {
    nlohmann::json usage = {{"prompt_tokens", prompt}, {"completion_tokens", completion}};
    // Tests presence, not value: a reasoning count of 0 is still written, while an unset one
    // leaves the details object out.
    if (reasoning) usage["completion_tokens_details"] = {{"reasoning_tokens", *reasoning}};
    return usage;
  }
};

// The blank line ends the event. dump() escapes line breaks inside strings, so the JSON stays on
// one data line.
inline std::string sse_event(const nlohmann::json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

// The finish reason and the usage share one chunk with an empty delta; the closing [DONE] is not
// JSON, so a reader has to recognise it before parsing.
inline std::string sse_finish(std::string_view reason, const Tokens& tokens = {}) {
  return sse_event({{"choices", nlohmann::json::array({{{"delta", nlohmann::json::object()}, {"finish_reason", reason}}})},
                    {"usage", tokens.to_json()}}) +
         "data: [DONE]\n\n";
}

// All the text travels in a single delta, followed by the finishing chunk.
inline FakeReply text_reply(const std::string& text, const Tokens& tokens = {}, const std::string& model = "m1") {
  return FakeReply::sse(
      sse_event({{"model", model}, {"choices", nlohmann::json::array({{{"delta", {{"content", text}}}}})}}) +
      sse_finish("stop", tokens));
}

// The input is kept as a JSON value and turned into text only when the reply is built.
struct Call {
  std::string id, name;
  nlohmann::json input;
};

inline FakeReply calls_reply(const std::vector<Call>& calls, const std::string& model = "m1") {
  std::string body;
  // Each call gets its own chunk, told apart by index. Its arguments are a string holding JSON, so
  // an input of {"a":1} is sent as "{\"a\":1}".
  for (std::size_t i = 0; i < calls.size(); ++i)
    body += sse_event(
        {{"model", model},
         {"choices", nlohmann::json::array({{{"delta",
                                              {{"tool_calls", nlohmann::json::array({{{"index", i},
                                                                                      {"id", calls[i].id},
                                                                                      {"type", "function"},
                                                                                      {"function",
                                                                                       {{"name", calls[i].name},
                                                                                        {"arguments", calls[i].input.dump()}}}}})}}}}})}});
  // The usage is the default 100 and 20 tokens; an empty list of calls leaves just the finish.
  return FakeReply::sse(body + sse_finish("tool_calls"));
}

// A reply that is not streamed, ending for `finish` ("stop", "length", …).
inline FakeReply whole_reply(const std::string& text, std::string_view finish, const Tokens& tokens = {},
                             const std::string& model = "m1") {
  // Carries a full message where the streamed chunks carry a delta, with the usage in the same
  // object.
  return FakeReply::json(
      200, nlohmann::json{{"model", model},
                          {"choices", nlohmann::json::array({{{"index", 0},
                                                              {"message", {{"role", "assistant"}, {"content", text}}},
                                                              {"finish_reason", finish}}})},
                          {"usage", tokens.to_json()}}
               .dump());
}

}  // namespace quarro::test::openai
