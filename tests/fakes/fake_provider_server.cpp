// The shared fake provider as a program of its own, for tests written in other languages (the
// end-to-end tests of the window). It prints {"url": …} on standard output, then answers one JSON
// line per command line read on standard input, and stops at the end of its input:
//   {"push": PATH, "reply": REPLY}    queues a reply for the next request on PATH
//   {"serve": PATH, "reply": REPLY}   answers every request on PATH with REPLY when nothing is queued;
//                                     with "unstreamed": REPLY as well, a request whose body does not ask
//                                     for a stream gets that one, queued replies or not, as a provider
//                                     answers it in one piece
//   {"release": true}                 ends every pause and stall, now and later
//   {"requests": true}                answers {"requests": [{method, path, headers, body}, …]}
//   {"forget": true}                  drops the requests recorded so far
// REPLY: {status, content_type, chunks: [text, …], pause_ms, stall_after, cut_after}, each optional.
#include <chrono>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_provider.h"

using nlohmann::json;
using quarro::test::FakeProvider;
using quarro::test::FakeReply;

namespace {

FakeReply reply_from(const json& spec) {
  FakeReply reply;
  reply.status = spec.value("status", 200);
  reply.content_type = spec.value("content_type", std::string("application/json"));
  reply.chunks = spec.value("chunks", std::vector<std::string>{});
  reply.pause = std::chrono::milliseconds(spec.value("pause_ms", 0));
  reply.stall_after = spec.value("stall_after", false);
  reply.cut_after = spec.value("cut_after", false);
  return reply;
}

// What one path answers: the replies pushed, else the one it serves. They are kept here rather than in
// the fake's own queue, which goes before any responder: a provider answers a request that asks for
// no stream in one piece, so the unstreamed reply goes before a queued stream.
struct PathReplies {
  std::deque<FakeReply> pushed;
  std::optional<FakeReply> streamed;
  std::optional<FakeReply> unstreamed;
};

class Replies {
 public:
  explicit Replies(FakeProvider& fake) : fake_(fake) {}

  void push(const std::string& path, FakeReply reply) {
    answered(path);
    std::lock_guard lock(state_->mutex);
    state_->paths[path].pushed.push_back(std::move(reply));
  }

  void serve(const std::string& path, FakeReply streamed, std::optional<FakeReply> unstreamed) {
    answered(path);
    std::lock_guard lock(state_->mutex);
    auto& replies = state_->paths[path];
    replies.streamed = std::move(streamed);
    replies.unstreamed = std::move(unstreamed);
  }

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, PathReplies> paths;
  };

  // Nothing pushed or served falls through to the fake's default reply for the path. The fake holds
  // its lock while it asks the responder, so the responder is set without this one held.
  void answered(const std::string& path) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->paths.try_emplace(path).second) return;
    }
    fake_.set_responder(path, [state = state_, path](const auto& request) -> std::optional<FakeReply> {
      std::lock_guard lock(state->mutex);
      auto& replies = state->paths[path];
      // Looked for as text: parsing a long conversation's body on every request would count the
      // fake's own work against the app.
      if (replies.unstreamed && request.body.find(R"("stream":true)") == std::string::npos) return replies.unstreamed;
      if (!replies.pushed.empty()) {
        FakeReply reply = std::move(replies.pushed.front());
        replies.pushed.pop_front();
        return reply;
      }
      return replies.streamed;
    });
  }

  FakeProvider& fake_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

json answer(FakeProvider& fake, Replies& replies, const json& command) {
  if (command.contains("push")) {
    replies.push(command["push"].get<std::string>(), reply_from(command.value("reply", json::object())));
    return {{"ok", true}};
  }
  if (command.contains("serve")) {
    std::optional<FakeReply> unstreamed;
    if (command.contains("unstreamed")) unstreamed = reply_from(command["unstreamed"]);
    replies.serve(command["serve"].get<std::string>(), reply_from(command.value("reply", json::object())),
                  std::move(unstreamed));
    return {{"ok", true}};
  }
  if (command.contains("release")) {
    fake.release_stalls();
    return {{"ok", true}};
  }
  if (command.contains("forget")) {
    fake.forget_requests();
    return {{"ok", true}};
  }
  if (command.contains("requests")) {
    json list = json::array();
    for (const auto& request : fake.requests()) {
      json headers = json::object();
      for (const auto& [name, value] : request.headers) headers[name] = value;
      list.push_back({{"method", request.method}, {"path", request.path}, {"headers", headers}, {"body", request.body}});
    }
    return {{"requests", list}};
  }
  return {{"error", "unknown command"}};
}

}  // namespace

int main() {
  FakeProvider fake;
  Replies replies(fake);
  std::cout << json{{"url", fake.url()}}.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json command = json::parse(line, nullptr, false);
    json reply;
    try {
      reply = command.is_object() ? answer(fake, replies, command) : json{{"error", "not a JSON object"}};
    } catch (const json::exception& failure) {
      reply = {{"error", failure.what()}};
    }
    std::cout << reply.dump() << std::endl;
  }
  fake.release_stalls();
  return 0;
}
