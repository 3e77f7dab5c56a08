// The small pieces the OpenCode runner's stages share: reading its JSON, opening and reading its event
// streams, and joining stop signals.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "engine/session.h"
#include "gateway/http_client.h"
#include "runners/child_io.h"

namespace quarro::runners::opencode_detail {

// The kinds of request the runner's server settings always ask about.
inline constexpr std::string_view kFiveKinds[] = {"bash", "edit", "write", "patch", "external_directory"};

// "404 Not Found", or the bare number when the status has no phrase.
std::string status_text(int status);

const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
// The text, or the non-negative whole number, at a path of object keys.
std::optional<std::string> text_at(const nlohmann::json& object, std::initializer_list<std::string_view> path);
std::optional<std::uint64_t> count_at(const nlohmann::json& object, std::initializer_list<std::string_view> path);

// A fair coin for the order in which a wait looks at what it waits for.
bool coin();

// Requested when any of the given tokens fires, for as long as this lives.
class AnyStop {
 public:
  explicit AnyStop(std::initializer_list<std::stop_token> tokens) {
    for (const auto& token : tokens)
      callbacks_.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
          token, std::function<void()>([this] { source_.request_stop(); })));
  }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> callbacks_;
};

// One piece of a streamed body as the waiting task sees it; `end` once the body is over.
struct Piece {
  std::string bytes;
  bool end = false;
};
using Pieces = Channel<Piece>;

// An open stream: its pieces arrive on a channel, so a wait can also watch a deadline and the stop signal.
class OpenStream {
 public:
  OpenStream() = default;
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;
  ~OpenStream() { close(); }

  std::shared_ptr<Pieces> pieces;
  std::stop_source reading;
  void close() {
    reading.request_stop();
    if (pieces) pieces->close();
  }
};

// Opens the stream on a task of its own, raced with `stop`; nullopt when stop came first.
std::optional<std::expected<std::unique_ptr<OpenStream>, std::string>> open_stream(const gateway::HttpClient& client,
                                                                                   gateway::HttpRequest request,
                                                                                   std::stop_token stop);

// Appends a piece of an event stream to the buffer and takes every complete line out of it, "\r"
// before "\n" dropped, as the bytes they are; nothing when the buffer then holds a line longer than
// kMaxProgramLineBytes. A piece without a line feed ends no line, so a long line is not scanned again.
std::optional<std::vector<std::string>> take_lines(std::string& buffer, std::string_view piece);

// "OpenCode sent an event line longer than 64 MiB, so quarro stopped it."
std::string overlong_event_line_text();

// Sends one event; a closed channel or the stop signal drops it.
void send_event(const engine::EventSender& events, guard::HarnessEvent event, std::stop_token stop);

}  // namespace quarro::runners::opencode_detail
