// A fake model provider on loopback: both chat dialects streamed and not, model listings, Ollama and
// LM Studio endpoints, error bodies, stalls and early closes; it records every request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace quarro::test {

struct FakeReply {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::string> chunks;  // the body, written chunk by chunk
  std::chrono::milliseconds pause{0};  // before every chunk but the first
  bool stall_before_head = false;  // take the request, then send nothing until released or the client leaves
  bool stall_after = false;  // then keep the connection open, silent, until released or stopped
  bool cut_after = false;    // then drop the connection without ending the body
  bool repeat_last = false;  // then write the last chunk again after every pause, until the client leaves or stalls are released
  std::vector<std::pair<std::string, std::string>> headers{};  // sent before the body, in this order

  static FakeReply json(int status, std::string body);
  // An event-stream body cut into chunks of chunk_size bytes (0: one chunk).
  static FakeReply sse(const std::string& body, std::size_t chunk_size = 0);
  // This event-stream reply up to its first event of `type`, then silent with the connection open: a
  // model still writing its answer, so the client is inside the call until it is released or stopped.
  FakeReply stalled_before(std::string_view type) const;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty when bodies are not kept
  std::size_t body_size = 0;  // as received, kept or not
  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
};

class FakeProvider {
 public:
  FakeProvider();
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // "http://127.0.0.1:{port}"
  std::string url() const;

  // Chooses the reply of a request on `path` when nothing is queued there; nullopt falls through.
  using Responder = std::function<std::optional<FakeReply>(const RecordedRequest&)>;
  void set_responder(const std::string& path, Responder responder);
  // The text of the last message of an Anthropic request body whose role is not "system": its text
  // blocks and tool results, joined by "\n".
  static std::string last_message_text(const std::string& body);

  // Queued per path, served in order; a path with nothing queued gets its default reply (model
  // listings and Ollama/LM Studio endpoints answer empty lists, chat paths answer 500).
  void push_reply(const std::string& path, FakeReply reply);

  std::vector<RecordedRequest> requests() const;
  // Drops the requests recorded so far, so that a long run does not keep every body it was sent.
  void forget_requests();
  // Whether recorded requests keep their bodies (they do at first). Off, a body is read piece by piece
  // and dropped, never held whole, so that a bench of large requests counts no memory of the fake's.
  void keep_bodies(bool keep) { keep_bodies_ = keep; }
  // Waits (as a hang guard, up to `limit`) until `count` requests on `path` have come in; false on expiry.
  bool wait_requests(const std::string& path, std::size_t count, std::chrono::milliseconds limit);
  // Waits (as a hang guard, up to `limit`) until a streamed reply has found its client gone.
  bool wait_client_left(std::chrono::milliseconds limit);
  // Connections a client holds open to this fake (seen from the client's side, so one that a silent
  // stall holds counts until the client itself lets go).
  std::size_t client_connections() const;
  // Waits (as a hang guard, up to `limit`) until no client holds a connection open; false on expiry.
  bool wait_no_client_connections(std::chrono::milliseconds limit) const;
  std::size_t bytes_sent() const { return bytes_sent_.load(); }
  bool all_bodies_finished() const { return bodies_finished_.load() == bodies_started_.load(); }
  void release_stalls();

 private:
  void serve(const std::string& method, const std::string& path, std::string body, std::size_t body_size,
             const void* request, void* response);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::deque<FakeReply>> replies_;
  std::map<std::string, Responder> responders_;
  std::vector<RecordedRequest> requests_;
  bool released_ = false;
  bool client_left_ = false;
  std::atomic<std::size_t> bytes_sent_{0};
  std::atomic<bool> keep_bodies_{true};
  std::atomic<int> bodies_started_{0};
  std::atomic<int> bodies_finished_{0};
};

// The Responses API (POST /v1/responses), streamed as Codex reads it.
struct ResponsesUsage {
  std::uint64_t input = 0;
  std::uint64_t cached = 0;
  std::uint64_t output = 0;
};
// One assistant message with `text`.
FakeReply responses_text(const std::string& text, ResponsesUsage usage);
// One call of the function `name` with `arguments`.
FakeReply responses_function_call(const std::string& call_id, const std::string& name, const nlohmann::json& arguments,
                                  ResponsesUsage usage);
// One `exec_command` function call that runs `command`.
FakeReply responses_exec_command(const std::string& call_id, const std::string& command, ResponsesUsage usage);
// The last input item of a request body as text: a message's text parts joined by "\n", or a
// function call's output; "" when there is none.
std::string responses_last_input_text(const std::string& body);

}  // namespace quarro::test
