/*
 * Reads values out of JSON, opens HTTP event streams in the background and cuts their bytes into
 * lines. Two tasks serve a stream: one opens the request and hands over an OpenStream, the other
 * copies body pieces into its channel until the body ends or the stream is closed. Text taken from
 * those pieces can go through take_lines, whose buffer carries an unfinished line from one call to
 * the next.
 */
#include "runners/opencode_shared.h"

#include <random>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/task_runner.h"
#include "runners/claude_protocol.h"

namespace quarro::runners::opencode_detail {

using nlohmann::json;

std::string status_text(int status) {
  const auto phrase = gateway::reason_phrase(status);
  return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

const json* member(const json& object, std::string_view key) { return json_member(object, key); }

std::optional<std::string> text_at(const json& object, std::initializer_list<std::string_view> path) {
  const json* at = &object;
  for (const auto key : path) {
    at = member(*at, key);
    if (!at) return std::nullopt;
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

std::optional<std::uint64_t> count_at(const json& object, std::initializer_list<std::string_view> path) {
  const json* at = &object;
  for (const auto key : path) {
    at = member(*at, key);
    if (!at) return std::nullopt;
  }
  if (at->is_number_unsigned()) return at->get<std::uint64_t>();
  // A signed integer is stored apart from an unsigned one, so a signed 7 is accepted here, while
  // -1 and 7.0 give nullopt.
  if (at->is_number_integer() && at->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(at->get<std::int64_t>());
  return std::nullopt;
}

bool coin() {
  // One engine per thread, so calls from several tasks need no lock.
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 1)(engine) == 1;
}

std::optional<std::expected<std::unique_ptr<OpenStream>, std::string>> open_stream(const gateway::HttpClient& client,
                                                                                   gateway::HttpRequest request,
                                                                                   std::stop_token stop) {
  using Opened = std::expected<std::unique_ptr<OpenStream>, std::string>;
  auto result = std::make_shared<Channel<Opened>>(1);
  // A server that takes the request and never answers is given up on by the caller's stop or the
  // app's end, not left holding this task until the client's own time limit.
  task_runner().spawn([client, request = std::move(request), result, stop](std::stop_token task) {
    AnyStop either{stop, task};
    auto reply = client.open(request, either.token());
    if (!reply) {
      result->send(std::unexpected(reply.error()));
      return;
    }
    auto stream = std::make_unique<OpenStream>();
    stream->pieces = std::make_shared<Pieces>(16);
    // Reading listens to the stream's own stop source and not to the caller's `stop`, which ends
    // only the opening; afterwards OpenStream::close ends the reading.
    task_runner().spawn([body = std::make_shared<gateway::BodyStream>(std::move(reply->body)), pieces = stream->pieces,
                         reading = stream->reading.get_token()](std::stop_token task) {
      AnyStop either{reading, task};
      while (auto item = body->next(either.token())) {
        // A body that fails midway ends like a finished one: the reader gets the end piece and no
        // error text.
        if (item->error) break;
        if (!pieces->send(Piece{std::move(item->bytes)}, either.token())) return;
      }
      pieces->send(Piece{{}, true}, either.token());
    });
    if (!result->send(std::move(stream))) return;
  });
  auto got = result->recv(stop);
  if (!got) {
    // Closing makes a late send fail, and the OpenStream destroyed with it stops its reading task.
    result->close();
    return std::nullopt;
  }
  return std::move(*got);
}

std::optional<std::vector<std::string>> take_lines(std::string& buffer, std::string_view piece) {
  buffer += piece;
  std::vector<std::string> lines;
  // Earlier calls left no line feed in the buffer, so searching the new piece is enough. With "ab"
  // buffered, the piece "c\nd" gives the line "abc" and leaves "d".
  const auto last = piece.find('\n') == std::string_view::npos ? std::string::npos : buffer.rfind('\n');
  if (last == std::string::npos) {
    if (buffer.size() > kMaxProgramLineBytes) return std::nullopt;
    return lines;
  }
  // The view ends in a line feed, so each search below finds one and `end + 1` stays in range.
  std::string_view whole(buffer.data(), last + 1);
  while (!whole.empty()) {
    const auto end = whole.find('\n');
    auto line = whole.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Lines already collected from this piece are dropped too, and the buffer is left uncut.
    if (line.size() > kMaxProgramLineBytes) return std::nullopt;
    lines.emplace_back(line);
    whole.remove_prefix(end + 1);
  }
  buffer.erase(0, last + 1);
  if (buffer.size() > kMaxProgramLineBytes) return std::nullopt;
  return lines;
}

std::string overlong_event_line_text() {
  return fmt::format("OpenCode sent an event line longer than {} MiB, so quarro stopped it.",
                     kMaxProgramLineBytes / (1024 * 1024));
}

void send_event(const engine::EventSender& events, guard::HarnessEvent event, std::stop_token stop) {
  (void)events.send(std::move(event), stop);
}

}  // namespace quarro::runners::opencode_detail
