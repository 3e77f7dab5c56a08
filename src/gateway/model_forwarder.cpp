/*
 * Relays one program's HTTP model calls from a loopback port to a configured endpoint and tallies
 * the usage of the replies. An acceptor thread gives each connection its own thread, which reads
 * one request, checks the token in its path, filters the headers, adds the target's credentials
 * and streams the reply back, with a counter reading successful message replies on the way. The
 * threads share one State: usage sits under one mutex, sockets and threads under another. Stopping
 * marks the state and shuts the sockets under that second lock, then joins the acceptor before the
 * connection threads.
 */
#include "gateway/model_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/uuid.h"
#include "gateway/cost.h"
#include "gateway/http_client.h"
#include "gateway/provider_json.h"
#include "gateway/sse.h"
#include "gateway/stream_readers.h"

namespace quarro::gateway {

using nlohmann::json;
using store::Usage;

// Held by shared_ptr by the forwarder, the acceptor and the connection threads, so it lasts until
// the last of them lets go. `target`, `limits`, `token` and `port` are set before the acceptor
// starts and only read afterwards, so they need no lock.
struct ModelForwarder::State {
  ForwardTarget target;
  ForwarderLimits limits;
  std::string token;
  std::uint16_t port = 0;
  UniqueFd listener;
  std::stop_source stopping;
  std::thread acceptor;

  std::mutex served_mutex;
  std::map<std::string, Usage> served;

  // Each connection's socket while it is served, so that stop can wake whatever waits on it.
  struct Connection {
    std::thread thread;
    // Set as the thread's last step. The acceptor joins only threads that have set it, so it never
    // waits there for a call still running.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex connections_mutex;
  std::set<int> open_sockets;
  std::vector<Connection> connections;
  bool stopped = false;

  // Connection threads add here while take_served may swap the map out. The next count then opens
  // a fresh entry, so an amount lands in exactly one take.
  void count(const std::string& model, const Usage& grown) {
    std::lock_guard lock(served_mutex);
    add_usage(served[model], grown);
  }
};

namespace {

using State = ModelForwarder::State;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, hence the unsigned char parameter.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Gives one piece more than there are separators, empty ones included: "a,,b" yields "a", "" and
// "b", and an empty text yields one empty piece. The pieces point into `text`, whose storage must
// outlive them.
std::vector<std::string_view> split_view(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// Compared in time that depends on the length alone, which is not secret.
bool same_token(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    differ |= static_cast<unsigned char>(given[i] ^ token[i]);
  return differ == 0;
}

// A beta name of the protocol's own form: lower-case words ending in a date (YYYY-MM-DD or YYYYMMDD).
bool dated_beta_name(std::string_view name) {
  if (name.size() > 64) return false;
  if (!std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }))
    return false;
  const auto digits = [](std::string_view part) { return std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; }); };
  // True when a '-' stands before the last `date` characters and something stands before that '-'.
  // With 8, "a-20250101" passes (10 > 9), while "-20250101" has only 9 characters and fails.
  const auto before = [&](std::size_t date) { return name.size() > date + 1 && name[name.size() - date - 1] == '-'; };
  if (before(8) && digits(name.substr(name.size() - 8))) return true;
  // The dashed form is tried second: in "x-2025-01-01" the character before the last 8 is '0', not
  // '-', so the compact test has already said no.
  if (!before(10)) return false;
  const auto date = name.substr(name.size() - 10);
  return digits(date.substr(0, 4)) && date[4] == '-' && digits(date.substr(5, 2)) && date[7] == '-' &&
         digits(date.substr(8, 2));
}

// Rebuilds the list from the names that pass: "foo, bar-2025-01-01" becomes "bar-2025-01-01". An
// empty result tells the caller to leave the header out.
std::string kept_betas(std::string_view value) {
  std::string out;
  for (const auto piece : split_view(value, ',')) {
    const auto name = trim_unicode(piece);
    if (!dated_beta_name(name)) continue;
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL makes
    // a write to a closed connection fail with an error instead of raising SIGPIPE, which would by
    // default end the whole process.
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// An answer in the protocol's own error shape, so the program shows the reason.
void send_error(int fd, int status, std::string_view type, std::string_view message) {
  const std::string body = json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}.dump();
  (void)send_all(fd, fmt::format("HTTP/1.1 {} {}\r\ncontent-type: application/json\r\ncontent-length: {}\r\n"
                                 "connection: close\r\n\r\n{}",
                                 status, reason_phrase(status), body.size(), body));
}

// The reply's headers the program needs to read the body and to know when to try again.
bool passed_back(std::string_view name) {
  // Neither content-length nor transfer-encoding is on the list, so the program learns where the
  // body ends from the connection closing, which serve announces with `connection: close`.
  const auto n = lower(name);
  return n == "content-type" || n == "retry-after" || n == "request-id" || n == "x-request-id" ||
         n == "x-should-retry" || n.starts_with("anthropic-ratelimit-");
}

// Counts the usage of one served message as its reply passes, each count as soon as it is read: a
// reply cut short has still used what its start reported.
class ServedCounter {
 public:
  // `streamed` picks how the reply is read: events are counted as they come, or the bytes are
  // gathered up to `whole_limit` and parsed once in finish.
  ServedCounter(State& state, bool streamed, std::size_t whole_limit)
      : state_(state), streamed_(streamed), whole_limit_(whole_limit) {}

  void push(std::string_view bytes) {
    if (given_up_) return;
    if (!streamed_) {
      // Giving up ends the counting only; serve goes on passing the bytes to the program.
      if (whole_.size() + bytes.size() > whole_limit_) given_up_ = true;
      else whole_.append(bytes);
      return;
    }
    cutter_.push(bytes);
    while (auto event = cutter_.next()) {
      const auto payload = sse_data_payload(*event);
      // Only the two events that carry usage are parsed; the deltas between them pass unread.
      if (!payload || (payload->find("\"message_start\"") == std::string_view::npos &&
                       payload->find("\"message_delta\"") == std::string_view::npos))
        continue;
      // With exceptions turned off, a malformed payload parses to a discarded value, which is not
      // an object and is skipped.
      auto parsed = json::parse(*payload, nullptr, false);
      if (!parsed.is_object()) continue;
      // The text search above is only a filter, since the same words could stand inside some other
      // field; the event's own type decides.
      const std::string* type = string_member(parsed, "type");
      if (!type) continue;
      if (*type == "message_start") {
        if (const json* message = object_member(parsed, "message")) start(*message);
      } else if (*type == "message_delta" && started_) {
        if (const json* usage = object_member(parsed, "usage")) grow(*usage, false);
      }
    }
    if (cutter_.oversized()) given_up_ = true;
  }

  // For a whole reply, once its body has ended. The one message serves as both start and last
  // report: start counts the call and reads the usage, then grow reads it again and adds only what
  // that second reading changed.
  void finish() {
    if (streamed_ || given_up_) return;
    auto parsed = json::parse(whole_, nullptr, false);
    if (!parsed.is_object() || !object_member(parsed, "usage")) return;
    start(parsed);
    grow(*object_member(parsed, "usage"), false);
  }

 private:
  void start(const json& message) {
    // A repeated message_start is ignored, so a reply counts as one call. The call is counted even
    // if the message carries no usage, and under an empty name if it names no model.
    if (started_) return;
    started_ = true;
    if (const std::string* model = string_member(message, "model")) model_ = *model;
    Usage first;
    first.calls = 1;
    state_.count(model_, first);
    if (const json* usage = object_member(message, "usage")) grow(*usage, true);
  }
  void grow(const json& usage, bool first) {
    // Reports are merged into a running total, and only the growth since the copy taken here goes
    // to the shared tally; adding each total as it stands would count the same tokens again.
    const Usage before = usage_;
    read_anthropic_usage(usage_, usage, first);
    state_.count(model_, usage_grown_by(usage_, before));
  }

  State& state_;
  bool streamed_;
  std::size_t whole_limit_;
  bool given_up_ = false;
  bool started_ = false;
  std::string model_;
  Usage usage_;
  SseEventCutter cutter_;
  std::string whole_;
};

struct Request {
  std::string method;
  std::string target;
  Headers headers;
  std::string rest;  // bytes read past the head: the start of the body
};

enum class HeadRead { Done, TooLarge, Broken };

// Reads up to the blank line that ends the head, then splits it. Broken covers a closed, failing
// or timed-out socket as well as a malformed head, and serve ends such a connection without an
// answer.
HeadRead read_head(int fd, std::size_t limit, Request& request) {
  std::string bytes;
  std::size_t end = std::string::npos;
  char buffer[8192];
  while (end == std::string::npos) {
    const auto got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return HeadRead::Broken;
    // The four-byte terminator can straddle two reads, so the search starts three bytes back: if
    // "\r\n\r" is held and "\n" arrives, the match begins before the new bytes.
    const std::size_t from = bytes.size() >= 3 ? bytes.size() - 3 : 0;
    bytes.append(buffer, static_cast<std::size_t>(got));
    end = bytes.find("\r\n\r\n", from);
    if (end == std::string::npos && bytes.size() > limit) return HeadRead::TooLarge;
  }
  // The loop tests the limit only while the terminator is missing; a head whose last read both
  // passes the limit and completes it is caught here.
  if (end > limit) return HeadRead::TooLarge;
  request.rest = bytes.substr(end + 4);
  // Splitting at '\n' leaves a '\r' at the end of the lines, which the trims below take off.
  const auto lines = split_view(std::string_view(bytes).substr(0, end), '\n');
  if (lines.empty()) return HeadRead::Broken;
  const auto words = split_view(trim_unicode(lines.front()), ' ');
  // Method, target and version with single spaces between them; a doubled space adds an empty
  // fourth word and is refused.
  if (words.size() != 3) return HeadRead::Broken;
  request.method = std::string(words[0]);
  request.target = std::string(words[1]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto line = lines[i];
    // Only the first colon divides, so a value with colons of its own stays whole. Names are
    // stored in lower case, which is what lets request_header compare them exactly.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return HeadRead::Broken;
    request.headers.emplace_back(lower(trim_unicode(line.substr(0, colon))), std::string(trim_unicode(line.substr(colon + 1))));
  }
  return HeadRead::Done;
}

// `name` must be given in lower case; of repeated headers the first wins.
std::optional<std::string> request_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

// Handles one request per connection. An early return leaves the closing to finish_connection, and
// nothing goes to the endpoint before token, path, method and length have passed and the body is
// complete.
void serve(State& state, int fd) {
  const auto& limits = state.limits;
  timeval wait{};
  // 1500 ms becomes 1 s and 500000 µs. The limit applies to each single recv or send, not to the
  // request as a whole.
  wait.tv_sec = static_cast<time_t>(limits.client_wait.count() / 1000);
  wait.tv_usec = static_cast<suseconds_t>((limits.client_wait.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  // Each piece of a streamed reply goes out as it comes, not held back for the program's ACK.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  Request request;
  switch (read_head(fd, limits.head_bytes, request)) {
    case HeadRead::Broken: return;
    case HeadRead::TooLarge: return send_error(fd, 431, "invalid_request_error", "the request's headers are too large");
    case HeadRead::Done: break;
  }
  // The path's first segment is the session's token; nothing else of the request is taken as one.
  std::string_view target = request.target;
  if (!target.starts_with('/')) return send_error(fd, 400, "invalid_request_error", "not a path");
  target.remove_prefix(1);
  const auto slash = target.find('/');
  if (slash == std::string_view::npos || !same_token(target.substr(0, slash), state.token))
    return send_error(fd, 401, "authentication_error", "this address takes only the session's own token");
  // The slash stays, so "/T/v1/messages?beta=true" with token T leaves "/v1/messages?beta=true",
  // which splits into the path and "beta=true".
  target.remove_prefix(slash);
  const auto question = target.find('?');
  const std::string path(target.substr(0, question));
  const std::string query(question == std::string_view::npos ? "" : target.substr(question + 1));
  if (path != "/v1/messages" && path != "/v1/messages/count_tokens")
    return send_error(fd, 404, "not_found_error", "only model calls are carried here");
  if (request.method != "POST") return send_error(fd, 405, "invalid_request_error", "only POST is carried here");

  const auto length_text = request_header(request.headers, "content-length");
  // A missing length, one that does not start with a digit and one too big for 64 bits are all
  // answered with 411, so a chunked body without a length is not accepted.
  std::uint64_t length = 0;
  if (!length_text ||
      std::from_chars(length_text->data(), length_text->data() + length_text->size(), length).ec != std::errc())
    return send_error(fd, 411, "invalid_request_error", "a request needs its length");
  // Checked before any more of the body is read, so an oversized request takes up no memory for
  // it.
  if (length > limits.body_bytes) return send_error(fd, 413, "request_too_large", "the request is too large");
  // The head's last read may have brought bytes beyond the body; they are dropped, as no second
  // request is served on this connection.
  LargeText body(request.rest.substr(0, length));
  char buffer[65536];
  while (body.size() < length) {
    const auto got = ::recv(fd, buffer, std::min<std::size_t>(sizeof buffer, length - body.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    body.append(buffer, static_cast<std::size_t>(got));
  }

  HttpRequest upstream;
  std::string_view base = trim_unicode(state.target.base_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  // The host comes from the stored base and the path is one of the two allowed, so the request
  // cannot send the call elsewhere. A query other than exactly `beta=true` is dropped.
  upstream.url = fmt::format("{}{}{}", base, path, query == "beta=true" ? "?beta=true" : "");
  upstream.headers = forwarded_request_headers(request.headers);
  for (const auto& credential : state.target.credentials) upstream.headers.push_back(credential);
  upstream.body = std::move(body);
  const auto stop = state.stopping.get_token();
  auto reply = streaming_http_client().open(std::move(upstream), stop);
  // After a stop the program's socket is already shut down, so a failed open is not reported.
  if (stop.stop_requested()) return;
  if (!reply)
    return send_error(fd, 502, "api_error", fmt::format("quarro could not reach the model's endpoint: {}", reply.error()));

  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply->status, reason_phrase(reply->status));
  for (const auto& [name, value] : reply->headers)
    if (passed_back(name)) head += fmt::format("{}: {}\r\n", name, value);
  head += "connection: close\r\n\r\n";
  if (!send_all(fd, head)) return;

  const auto type = header_named(reply->headers, "content-type").value_or("");
  std::optional<ServedCounter> counter;
  // Token counting calls and error replies are passed on but not tallied. A reply without a
  // content type is read as one whole JSON body.
  if (path == "/v1/messages" && reply->status >= 200 && reply->status < 300)
    counter.emplace(state, type.find("text/event-stream") != std::string::npos, kMaxReplyBodyBytes);
  while (auto item = reply->body.next(stop)) {
    // The status line has already gone out, so a failure midway can only be shown by ending the
    // connection early.
    if (item->error) return;
    // Counted before the program reads it: its turn cannot end before what served it is counted.
    if (counter) counter->push(item->bytes);
    if (!send_all(fd, item->bytes)) return;
  }
  // A stop can also end the loop, with the body incomplete; finish is meant for a complete one.
  if (counter && !stop.stop_requested()) counter->finish();
}

// Closing with the program's bytes unread would reset the connection and could lose the answer
// before it reads it: the answer is ended first and what remains is read and dropped, up to a bound
// (the socket's wait bounds the time).
void finish_connection(int fd) {
  ::shutdown(fd, SHUT_WR);
  char buffer[8192];
  for (std::size_t drained = 0; drained < 1024 * 1024;) {
    const auto got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    drained += static_cast<std::size_t>(got);
  }
}

// Finished threads are joined when the next connection arrives, before the limit is tested, so
// their places are free again by then.
void accept_loop(std::shared_ptr<State> state) {
  while (!state->stopping.stop_requested()) {
    const int fd = ::accept4(state->listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors for the moment: the program's call is tried again by the program.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      // Reached when stop shuts the listener down, and on errors not worth a retry.
      return;
    }
    UniqueFd socket(fd);
    std::lock_guard lock(state->connections_mutex);
    // Joining under the lock cannot deadlock: a thread sets `done` only after it has released this
    // mutex for the last time.
    std::erase_if(state->connections, [](State::Connection& connection) {
      if (!connection.done->load()) return false;
      connection.thread.join();
      return true;
    });
    if (state->stopped || state->connections.size() >= state->limits.connections) continue;
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Listed under the lock before the thread exists, so the thread's own erase cannot come first.
    state->open_sockets.insert(fd);
    state->connections.push_back({std::thread([state, done, socket = std::move(socket)]() mutable {
                                    serve(*state, socket.fd);
                                    finish_connection(socket.fd);
                                    {
                                      std::lock_guard lock(state->connections_mutex);
                                      // Unlisted and released under one lock, so stop cannot shut
                                      // down a descriptor number the system has meanwhile given to
                                      // something else.
                                      state->open_sockets.erase(socket.fd);
                                      socket = UniqueFd();
                                    }
                                    done->store(true);
                                  }),
                                  done});
  }
}

}  // namespace

// Works from a list of allowed names, so authorization, cookie or an unknown header is dropped
// without being named. The names come out in lower case.
std::vector<std::pair<std::string, std::string>> forwarded_request_headers(
    const std::vector<std::pair<std::string, std::string>>& received) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [given_name, value] : received) {
    const auto name = lower(given_name);
    if (name == "content-type" || name == "accept" || name == "anthropic-version") {
      out.emplace_back(name, value);
    } else if (name == "anthropic-beta") {
      if (auto betas = kept_betas(value); !betas.empty()) out.emplace_back(name, std::move(betas));
    } else if (name == "user-agent" && value.starts_with("claude-cli/") && value.size() <= 200) {
      out.emplace_back(name, value);
    }
  }
  // Headers that fail the client's check (a line break in a value) would end the call: left out instead.
  std::erase_if(out, [](const auto& header) { return !check_headers({header}); });
  return out;
}

std::expected<std::shared_ptr<ModelForwarder>, std::string> ModelForwarder::start(ForwardTarget target,
                                                                                  ForwarderLimits limits) {
  auto state = std::make_shared<State>();
  state->target = std::move(target);
  state->limits = limits;
  // Two UUIDs without their dashes make 64 hexadecimal digits, which need no escaping in a path.
  for (int i = 0; i < 2; ++i)
    for (const char c : new_uuid_v4())
      if (c != '-') state->token += c;
  state->listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (state->listener.fd < 0) return std::unexpected(fmt::format("model forwarder: socket: {}", os_error_text(errno)));
  // Zeroed, so the port is 0 and bind lets the system pick a free one; getsockname then reads back
  // which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(state->listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state->listener.fd, 16) != 0 ||
      ::getsockname(state->listener.fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return std::unexpected(fmt::format("model forwarder: listen on loopback: {}", os_error_text(errno)));
  state->port = ntohs(address.sin_port);
  // The listener is already queueing connections, so base_url works as soon as start returns, even
  // if this thread has not yet reached accept.
  state->acceptor = std::thread([state] { accept_loop(state); });
  // The constructor is private, which std::make_shared could not call.
  return std::shared_ptr<ModelForwarder>(new ModelForwarder(std::move(state)));
}

ModelForwarder::~ModelForwarder() { stop(); }

std::string ModelForwarder::base_url() const { return fmt::format("http://127.0.0.1:{}/{}", state_->port, state_->token); }

const std::string& ModelForwarder::token() const { return state_->token; }

// Leaves an empty map behind. A reply still streaming adds its later usage to the next take.
std::map<std::string, store::Usage> ModelForwarder::take_served() {
  std::lock_guard lock(state_->served_mutex);
  return std::exchange(state_->served, {});
}

void ModelForwarder::stop() {
  std::vector<State::Connection> connections;
  {
    std::lock_guard lock(state_->connections_mutex);
    // A repeated call, such as the destructor's after an explicit stop, ends here.
    if (state_->stopped) return;
    state_->stopped = true;
    state_->stopping.request_stop();
    // Wakes accept and every read or write on a program's socket; the transfers end on the stop.
    ::shutdown(state_->listener.fd, SHUT_RDWR);
    for (const int fd : state_->open_sockets) ::shutdown(fd, SHUT_RDWR);
    // Taken out so that the joins below run without the lock, which a connection thread needs to
    // drop its socket before it can end.
    connections = std::move(state_->connections);
  }
  // The acceptor takes no connection once it sees `stopped`, which it reads under the same lock.
  if (state_->acceptor.joinable()) state_->acceptor.join();
  for (auto& connection : connections) connection.thread.join();
}

}  // namespace quarro::gateway
