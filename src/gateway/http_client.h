// The two HTTP clients of provider calls (whole replies and streamed), built on libcurl with set time limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/large_text.h"

struct sockaddr;

namespace quarro::gateway {

inline constexpr std::string_view kUserAgent = "Quarroworks/0.1.0";

// A body read in one piece (a whole reply, or the error body of a stream) larger than this fails
// instead of growing memory; streamed bodies are bounded per event by their readers.
inline constexpr std::size_t kMaxReplyBodyBytes = 64 * 1024 * 1024;
// The headers of a reply (every response of the exchange together) larger than this end the exchange
// with an error that says so.
inline constexpr std::size_t kMaxReplyHeaderBytes = 256 * 1024;
inline constexpr std::string_view kReplyHeadersTooLarge = "the reply's headers are too large";

// A zero duration means no limit of that kind.
struct HttpLimits {
  std::chrono::milliseconds total{0};      // the whole exchange, connecting included
  std::chrono::milliseconds connect{0};    // establishing the connection
  std::chrono::milliseconds read_idle{0};  // longest wait for the next bytes; restarts after each read
};

struct HttpRequest {
  std::string method = "POST";  // POST or GET
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers{};  // sent in this order
  LargeText body;  // a long conversation's request body is megabytes, written anew each turn
  // Asked for every address just before it is connected; false refuses that address, so a check sees
  // the address a name really resolved to. Unset: every address is connected.
  std::function<bool(const sockaddr& address)> address_check{};
  // Name resolutions forced for this request, as "host:port:address" (for tests).
  std::vector<std::string> resolve{};
  // send: past this many body bytes (or an announced length above it) the transfer ends and the reply
  // comes back with body_over_limit set and the body read so far. 0: no limit.
  std::size_t body_limit = 0;
};

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
  // Of the final response, in the order received, names as sent. Filled by send.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::uint64_t> content_length{};  // the announced length, when there is one
  std::string redirect_url{};  // a 3xx's Location made absolute; empty otherwise
  bool body_over_limit = false;
};

// One item of a streamed body: a chunk of bytes, or the read failure that ended the body.
struct BodyItem {
  std::string bytes;
  std::optional<std::string> error;
};

// What a BodyReader made of the bytes it was given.
enum class BodyRead {
  Progress,  // the body went on
  Idle,      // only keep-alive bytes: the wait for the body runs on as if none had come
  Enough,    // the reader wants no more; the transfer ends
};

// Reads a streamed body on the transfer's own thread as it is received, instead of through a
// BodyStream: no copy of the body and no second thread between the socket and what it is read into.
// Its calls may wait (for room downstream), which holds the transfer as a full BodyStream does.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual BodyRead read(std::string_view bytes) = 0;
  // When the reader asks to be woken without bytes (nullopt: never). The transfer then calls wake;
  // false ends the transfer.
  virtual std::optional<std::chrono::steady_clock::time_point> wake_at() const = 0;
  virtual bool wake() = 0;
  // The body came whole.
  virtual void finish() = 0;
  // The body broke off for `cause`. Neither this nor finish is called when the transfer was stopped,
  // cancelled, or ended by the reader.
  virtual void fail(std::string_view cause) = 0;
};

// Called on the transfer's thread once a streamed reply's head is in: a reader for its body, or
// nullptr to have it read through the BodyStream. `stop` fires when the app ends.
using BodyReaderFor = std::function<std::unique_ptr<BodyReader>(std::uint16_t status, std::stop_token stop)>;

// The receiving end of a streamed body. Destroying it, or calling close, aborts the transfer at once
// (even one that waits for a silent server) and closes the connection; the transfer waits while the
// items it has read lie unread.
class BodyStream {
 public:
  // `cancel` aborts the transfer; `redacted_url` is the address as failures name it.
  explicit BodyStream(std::shared_ptr<Channel<BodyItem>> items = nullptr, std::stop_source cancel = std::stop_source(std::nostopstate),
                      std::string redacted_url = {})
      : items_(std::move(items)), cancel_(std::move(cancel)), redacted_url_(std::move(redacted_url)) {}
  BodyStream(BodyStream&&) noexcept = default;
  BodyStream& operator=(BodyStream&& other) noexcept {
    close();
    items_ = std::move(other.items_);
    cancel_ = std::move(other.cancel_);
    redacted_url_ = std::move(other.redacted_url_);
    return *this;
  }
  ~BodyStream() { close(); }

  // nullopt once the body has ended (after its error item, if it failed).
  std::optional<BodyItem> next(std::stop_token stop = {}) { return items_ ? items_->recv(stop) : std::nullopt; }
  // As next, also nullopt when nothing came by the deadline (then ended() is still false).
  std::optional<BodyItem> next_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
    return items_ ? items_->recv_for(deadline - std::chrono::steady_clock::now(), stop) : std::nullopt;
  }
  bool ended() const { return !items_ || items_->closed(); }
  void close() {
    if (items_) items_->close();
    cancel_.request_stop();
  }

  // Reads to the end; a failure while reading, or a body over kMaxReplyBodyBytes, is the error, and
  // so is `stop` or passing `give_up`, which abort the transfer.
  std::expected<std::string, std::string> read_all(std::stop_token stop = {},
                                                   std::optional<std::chrono::steady_clock::time_point> give_up = {});

 private:
  std::shared_ptr<Channel<BodyItem>> items_;
  std::stop_source cancel_;
  std::string redacted_url_;
};

struct StreamingReply {
  std::uint16_t status = 0;
  BodyStream body;
  std::vector<std::pair<std::string, std::string>> headers{};  // of the final response, as HttpReply's
};

// The value of the first header named `name` (given in lower case), names compared without case.
std::optional<std::string> header_named(const std::vector<std::pair<std::string, std::string>>& headers,
                                        std::string_view name);

class HttpClient {
 public:
  HttpClient(HttpLimits limits, std::optional<std::string> user_agent)
      : limits_(limits), user_agent_(std::move(user_agent)) {}

  // The whole exchange on the calling thread. Errors are the client's own texts; they name the
  // address without its user-info and query, and never repeat a header value.
  // Ends early, with an error, once stop is requested.
  std::expected<HttpReply, std::string> send(const HttpRequest& request, std::stop_token stop = {}) const;

  // Returns once the status and headers are in; the body is then read on a task of its own as the
  // stream is drained. Redirects are never followed. Until the head is in, `stop` or passing
  // `give_up` aborts the transfer at once, however silent the server, and the error says it was
  // cancelled. The task keeps the request, whose body may still be going out after the return: move
  // a large one in rather than copy it. A reader that `reader_for` gives takes the body instead of
  // the returned stream, which then only ends with the transfer and aborts it when closed; the
  // transfer's idle limit then counts only what the reader calls progress.
  std::expected<StreamingReply, std::string> open(HttpRequest request, std::stop_token stop = {},
                                                  std::optional<std::chrono::steady_clock::time_point> give_up = {},
                                                  BodyReaderFor reader_for = {}) const;

  const HttpLimits& limits() const { return limits_; }

 private:
  HttpLimits limits_;
  std::optional<std::string> user_agent_;
};

// 120 s for the whole exchange.
HttpClient http_client();
// How long asking an endpoint what it serves may take to reach it, its name lookup included: a
// resolver or host that does not answer holds that endpoint's listing no longer.
inline constexpr std::chrono::milliseconds kListingConnectLimit = std::chrono::seconds(10);
// A model listing: as http_client, reaching the endpoint within kListingConnectLimit.
HttpClient listing_http_client();
// 15 s to connect, 180 s between reads, no total.
HttpClient streaming_http_client();
HttpClient with_user_agent(HttpLimits limits);

// Header names must be tokens and values must hold no control byte but tab (libcurl would send a
// CR or LF raw). The error names the header, never its value.
std::expected<void, std::string> check_headers(const std::vector<std::pair<std::string, std::string>>& headers);

// The address as error texts show it: without user-info, query and fragment.
std::string redact_url(std::string_view url);

// The standard reason phrase of an HTTP status ("Not Found"), or "" for a code without one.
std::string_view reason_phrase(int status);

}  // namespace quarro::gateway
