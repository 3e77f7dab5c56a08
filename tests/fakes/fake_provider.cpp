#include "fakes/fake_provider.h"

#include <nlohmann/json.hpp>

#include <httplib.h>

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace quarro::test {

FakeReply FakeReply::json(int status, std::string body) {
  FakeReply reply;
  reply.status = status;
  reply.chunks.push_back(std::move(body));
  return reply;
}

FakeReply FakeReply::sse(const std::string& body, std::size_t chunk_size) {
  FakeReply reply;
  reply.content_type = "text/event-stream";
  // Keeps the step above zero even for an empty body, which then yields no chunks. Ten bytes at
  // chunk_size 4 give chunks of 4, 4 and 2.
  if (chunk_size == 0) chunk_size = body.size() ? body.size() : 1;
  for (std::size_t at = 0; at < body.size(); at += chunk_size) reply.chunks.push_back(body.substr(at, chunk_size));
  return reply;
}

// Joins the chunks before searching, since an event line may be split across two of them. The
// result is a copy with the same status, headers and pause, but the text kept is one chunk
// whatever the original cut. Throws std::invalid_argument when no such event exists.
FakeReply FakeReply::stalled_before(std::string_view type) const {
  std::string body;
  for (const auto& chunk : chunks) body += chunk;
  const auto end = body.find("event: " + std::string(type) + "\n");
  if (end == std::string::npos) throw std::invalid_argument("the reply has no event " + std::string(type));
  FakeReply stalled = *this;
  stalled.chunks = {body.substr(0, end)};
  stalled.stall_after = true;
  return stalled;
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

FakeProvider::FakeProvider() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    serve(req.method, req.path, req.body, req.body.size(), &req, &res);
  });
  // The body is read here rather than by the server, which would hold every one whole.
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    std::string body;
    std::size_t size = 0;
    // Read once, so a switch by keep_bodies halfway through a request cannot leave part of a body
    // recorded.
    const bool keep = keep_bodies_;
    read([&](const char* data, std::size_t length) {
      size += length;
      if (keep) body.append(data, length);
      return true;
    });
    serve(req.method, req.path, std::move(body), size, &req, &res);
  });
  // Binding comes before the thread starts, so port_ is set before any request is handled; serve
  // and client_connections depend on it.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeProvider::~FakeProvider() {
  // Stalled handlers wait on released_, so they are let go before the stop; otherwise the server
  // thread would wait for them and join would hang.
  release_stalls();
  server_->stop();
  thread_.join();
}

std::string FakeProvider::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeProvider::push_reply(const std::string& path, FakeReply reply) {
  std::lock_guard lock(mutex_);
  replies_[path].push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeProvider::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeProvider::forget_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  // clear alone keeps the vector's capacity; this asks for that memory back too. Counts seen by
  // wait_requests start again from zero.
  requests_.shrink_to_fit();
}

bool FakeProvider::wait_requests(const std::string& path, std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Counts what has been recorded since the last forget_requests, not since this call, so requests
  // that came in earlier can satisfy it at once.
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::ranges::count(requests_, path, &RecordedRequest::path)) >= count;
  });
}

bool FakeProvider::wait_client_left(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // client_left_ is set by a failed chunk write and never cleared. A reply that is silent in
  // stall_after writes nothing, so it does not notice a client leaving.
  return changed_.wait_for(lock, limit, [&] { return client_left_; });
}

namespace {

// Four uppercase digits, as /proc/net/tcp prints ports: 8080 gives "1F90" and 80 gives "0050".
std::string hex_port(int port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(port));
  return hex;
}

// One line of /proc/net/tcp: "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt
// uid timeout inode ...", addresses as hex "ADDR:PORT", state 01 for established.
struct TcpSocket {
  // Kept as the text of the table, so ports and inodes are compared as strings.
  std::string local, remote, state, inode;
};

std::vector<TcpSocket> tcp_sockets() {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(table, line);
  std::vector<TcpSocket> sockets;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    // Placeholders for columns that are not used. The queue pair and the timer pair are each one
    // word joined by a colon, which makes the inode the tenth word.
    std::string slot, queues, timer, retransmits, uid, timeout;
    TcpSocket socket;
    fields >> slot >> socket.local >> socket.remote >> socket.state >> queues >> timer >> retransmits >> uid >> timeout >>
        socket.inode;
    sockets.push_back(std::move(socket));
  }
  return sockets;
}

// Established connections to `remote_port` (from `local_port` when given).
std::size_t established(const std::string& remote_port, const std::string& local_port = "") {
  return static_cast<std::size_t>(std::ranges::count_if(tcp_sockets(), [&](const TcpSocket& socket) {
    // The colon makes the suffix match a whole port. Addresses are not compared.
    return socket.remote.ends_with(":" + remote_port) &&
           (local_port.empty() || socket.local.ends_with(":" + local_port)) && socket.state == "01";
  }));
}

// The inodes of the sockets this process holds open.
std::set<std::string> own_socket_inodes() {
  std::set<std::string> inodes;
  std::error_code error;
  // With the error code, a directory that cannot be opened gives an empty set instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    // A descriptor may be closed between the listing and this read; such an entry is skipped.
    const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
    // A socket's link reads like "socket:[12345]": 14 characters, of which 8 are the prefix and 1
    // the bracket, so substr(8, 5) leaves "12345".
    if (!unreadable && target.starts_with("socket:[") && target.ends_with("]"))
      inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

}  // namespace

std::size_t FakeProvider::client_connections() const {
  // Only the client ends of connections this fake's server holds: the port may be one that another
  // process's fake had a moment ago, and a client of that one still holds a connection to it.
  const std::string port = ":" + hex_port(port_);
  // One snapshot serves both passes. A loopback connection has two rows in it: with the fake on
  // 8080 and a client on 50000, the server's row is local :1F90, remote :C350, and the client's
  // row is the reverse. The first pass takes the client addresses from server rows whose inode
  // this process owns; the second counts established client rows with those addresses.
  const auto sockets = tcp_sockets();
  const auto own = own_socket_inodes();
  std::set<std::string> clients_here;
  for (const auto& socket : sockets)
    if (socket.local.ends_with(port) && own.contains(socket.inode)) clients_here.insert(socket.remote);
  return static_cast<std::size_t>(std::ranges::count_if(sockets, [&](const TcpSocket& socket) {
    return socket.remote.ends_with(port) && socket.state == "01" && clients_here.contains(socket.local);
  }));
}

bool FakeProvider::wait_no_client_connections(std::chrono::milliseconds limit) const {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  // The kernel table gives no signal when it changes, so it is polled. The count is taken before
  // the deadline is checked, so even a zero limit succeeds when nothing is connected.
  while (client_connections() > 0) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void FakeProvider::release_stalls() {
  std::lock_guard lock(mutex_);
  // Never reset: after this, later stalls end at once, pauses no longer wait and repeat_last stops
  // repeating.
  released_ = true;
  changed_.notify_all();
}

// The responder is called from serve with mutex_ held, so it must not call methods of this fake
// that lock it, such as push_reply or requests; the mutex is not recursive.
void FakeProvider::set_responder(const std::string& path, Responder responder) {
  std::lock_guard lock(mutex_);
  responders_[path] = std::move(responder);
}

std::string FakeProvider::last_message_text(const std::string& body) {
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
  // ends in "".
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("messages") || !parsed["messages"].is_array()) return "";
  const auto& messages = parsed["messages"];
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object() || it->value("role", "") == "system") continue;
    const auto& content = (*it)["content"];
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    const auto add = [&](const nlohmann::json& part) {
      if (!text.empty()) text += "\n";
      // A tool result's content may be an array of blocks rather than a string; it is then added
      // as its JSON text.
      text += part.is_string() ? part.get<std::string>() : part.dump();
    };
    for (const auto& block : content) {
      if (!block.is_object()) continue;
      if (block.contains("text")) add(block["text"]);
      else if (block.value("type", "") == "tool_result" && block.contains("content")) add(block["content"]);
    }
    // Returned even when empty: the search stops at the last message that is not a system one and
    // does not fall back to an earlier one.
    return text;
  }
  return "";
}

void FakeProvider::serve(const std::string& method, const std::string& path, std::string body, std::size_t body_size,
                         const void* request_ptr, void* response_ptr) {
  // The header only forward-declares httplib::Server, so the request and response arrive as void
  // pointers. Both callers pass exactly these types.
  const auto& req = *static_cast<const httplib::Request*>(request_ptr);
  auto& res = *static_cast<httplib::Response*>(response_ptr);
  FakeReply reply;
  {
    std::lock_guard lock(mutex_);
    RecordedRequest recorded{method, path, {}, std::move(body), body_size};
    for (const auto& [key, value] : req.headers) {
      // httplib adds these entries itself to describe the connection; the client did not send
      // them.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
      recorded.headers.emplace_back(key, value);
    }
    requests_.push_back(std::move(recorded));
    // The lock is held until the reply is chosen, so once wait_requests reports this request, a
    // push_reply comes too late to answer it.
    changed_.notify_all();
    auto& queue = replies_[path];
    std::optional<FakeReply> chosen;
    // The responder is asked only when the queue is empty. If it returns nullopt, the path's
    // default below applies.
    if (auto responder = responders_.find(path); queue.empty() && responder != responders_.end())
      chosen = responder->second(requests_.back());
    if (chosen) {
      reply = std::move(*chosen);
    } else if (!queue.empty()) {
      reply = std::move(queue.front());
      queue.pop_front();
    } else if (path.ends_with("/models") || path.ends_with("/api/v0/models")) {
      reply = FakeReply::json(200, R"({"object":"list","data":[]})");
    } else if (path.ends_with("/api/tags") || path.ends_with("/api/ps")) {
      reply = FakeReply::json(200, R"({"models":[]})");
    } else if (path.ends_with("/api/show")) {
      reply = FakeReply::json(200, "{}");
    } else {
      reply = FakeReply::json(500, R"({"error":{"message":"the fake provider has no reply queued"}})");
    }
  }
  if (reply.stall_before_head) {
    // Nothing tells a handler that its client left before the head, so the connection is looked at.
    const std::string here = hex_port(port_), client = hex_port(req.remote_port);
    // Looks up the server's own end: local port the fake's, remote port the client's. That row
    // leaves the established state when the client closes. The lock is taken only for the 20 ms
    // wait, so the table is read without it, and a release breaks out early.
    while (established(client, here) > 0) {
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return released_; })) break;
    }
  }
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  // The content provider runs after serve has returned, so it shares ownership of the reply.
  auto shared = std::make_shared<FakeReply>(std::move(reply));
  // Counted before the body is sent. A body that is cut or loses its client never reaches the
  // matching bodies_finished_ count, so all_bodies_finished stays false from then on.
  bodies_started_++;
  res.set_chunked_content_provider(shared->content_type, [this, shared](std::size_t, httplib::DataSink& sink) {
    // False once the client has gone.
    const auto write = [&](const std::string& chunk) {
      if (!sink.write(chunk.data(), chunk.size())) {
        std::lock_guard lock(mutex_);
        client_left_ = true;
        changed_.notify_all();
        return false;
      }
      // Counts the bytes of the chunks alone, without the headers or the chunked encoding around
      // them.
      bytes_sent_ += chunk.size();
      return true;
    };
    // Waits the pause; true when stalls were released meanwhile.
    const auto pause = [&] {
      std::unique_lock lock(mutex_);
      // Waiting on the condition rather than sleeping lets release_stalls cut a pause short.
      return changed_.wait_for(lock, shared->pause, [&] { return released_; });
    };
    // The whole reply is sent within one call of the provider, in a fixed order: chunks, repeats,
    // stall, then cut or normal end. With both stall_after and cut_after set, the connection is
    // dropped only after the release.
    for (std::size_t i = 0; i < shared->chunks.size(); ++i) {
      if (i > 0 && shared->pause.count() > 0) pause();
      if (!write(shared->chunks[i])) return false;
    }
    // The pause comes before each repeat and is its only brake: with a pause of 0 the chunk is
    // written again without delay.
    while (shared->repeat_last && !shared->chunks.empty() && !pause())
      if (!write(shared->chunks.back())) return false;
    if (shared->stall_after) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return released_; });
    }
    // Returning false without sink.done() closes the connection with no final chunk, so the client
    // sees an unfinished body.
    if (shared->cut_after) return false;
    bodies_finished_++;
    sink.done();
    return true;
  });
}

// The Responses API.

namespace {

nlohmann::json responses_usage(const ResponsesUsage& usage) {
  // Cached tokens are part of the input and are not added again: input 100, cached 80 and output
  // 20 total 120.
  return {{"input_tokens", usage.input},
          {"input_tokens_details", {{"cached_tokens", usage.cached}}},
          {"output_tokens", usage.output},
          {"output_tokens_details", {{"reasoning_tokens", 0}}},
          {"total_tokens", usage.input + usage.output}};
}

// response.created, the item added and done (with extra events between), response.completed.
FakeReply responses_stream(const nlohmann::json& item, const std::vector<nlohmann::json>& between,
                           const ResponsesUsage& usage) {
  // The item is already complete in the added event, and the same one is repeated in the done
  // event.
  std::vector<nlohmann::json> events{{{"type", "response.created"}, {"response", {{"id", "resp_1"}}}},
                                     {{"type", "response.output_item.added"}, {"output_index", 0}, {"item", item}}};
  events.insert(events.end(), between.begin(), between.end());
  events.push_back({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}});
  events.push_back({{"type", "response.completed"}, {"response", {{"id", "resp_1"}, {"usage", responses_usage(usage)}}}});
  std::string body;
  // The event line repeats the JSON's type, which is what stalled_before searches for. dump
  // escapes newlines inside strings, so each event fits on one data line.
  for (const auto& event : events) body += "event: " + event["type"].get<std::string>() + "\ndata: " + event.dump() + "\n\n";
  return FakeReply::sse(body);
}

}  // namespace

FakeReply responses_text(const std::string& text, ResponsesUsage usage) {
  const nlohmann::json item{{"type", "message"},
                            {"role", "assistant"},
                            {"id", "msg_1"},
                            {"content", nlohmann::json::array({{{"type", "output_text"}, {"text", text}}})}};
  // The text goes out as a single delta, placed between the added and done events.
  return responses_stream(
      item, {{{"type", "response.output_text.delta"}, {"output_index", 0}, {"content_index", 0}, {"delta", text}}}, usage);
}

FakeReply responses_function_call(const std::string& call_id, const std::string& name, const nlohmann::json& arguments,
                                  ResponsesUsage usage) {
  // The arguments travel as a string holding JSON, not as a nested object. The item's own id is
  // derived from the call's: "a1" gives "fc_a1".
  const nlohmann::json item{{"type", "function_call"},
                            {"id", "fc_" + call_id},
                            {"call_id", call_id},
                            {"name", name},
                            {"arguments", arguments.dump()}};
  return responses_stream(item, {}, usage);
}

FakeReply responses_exec_command(const std::string& call_id, const std::string& command, ResponsesUsage usage) {
  return responses_function_call(call_id, "exec_command", nlohmann::json{{"cmd", command}}, usage);
}

std::string responses_last_input_text(const std::string& body) {
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("input") || !parsed["input"].is_array() || parsed["input"].empty())
    return "";
  const auto& last = parsed["input"].back();
  if (!last.is_object()) return "";
  if (last.value("type", "") == "function_call_output") {
    // A missing output becomes a JSON null, which is returned as "null"; any other output that is
    // not a string is returned as its JSON text.
    const auto& output = last.contains("output") ? last["output"] : nlohmann::json();
    return output.is_string() ? output.get<std::string>() : output.dump();
  }
  std::string text;
  // Only array content is read; content given as a plain string yields "".
  if (last.contains("content") && last["content"].is_array())
    for (const auto& part : last["content"]) {
      // Parts without a text string, such as images, are passed over and add no separator.
      if (!part.is_object() || !part.contains("text") || !part["text"].is_string()) continue;
      if (!text.empty()) text += "\n";
      text += part["text"].get<std::string>();
    }
  return text;
}

}  // namespace quarro::test
