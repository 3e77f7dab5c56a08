#include "gateway/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "base/task_runner.h"
#include "base/text.h"
#include "base/try.h"

namespace quarro::gateway {
namespace {

constexpr std::size_t kBodyQueueChunks = 8;
// A piece of the body joins the one still waiting for the reader up to this size, libcurl's largest
// piece: a stream of small events read faster than they are taken goes over in few items, and what
// waits stays bounded as before.
constexpr std::size_t kJoinedChunkBytes = CURL_MAX_WRITE_SIZE;
// libcurl's poll wait when nothing wakes it: only a bound on how late a missed wake-up is noticed.
constexpr int kPollMs = 1000;
constexpr std::string_view kCancelled = "the request was cancelled";

std::string body_too_large_text() {
  return fmt::format("the reply body is larger than {} MiB", kMaxReplyBodyBytes >> 20);
}

std::string headers_too_large_text() {
  return fmt::format("{} (over {} KiB)", kReplyHeadersTooLarge, kMaxReplyHeaderBytes >> 10);
}

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      std::fputs("Failed to create HTTP client: libcurl could not be initialised\n", stderr);
      std::abort();
    }
  });
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_http_url(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string scheme = ascii_lower(url.substr(0, colon));
  return scheme == "http" || scheme == "https";
}

using Clock = std::chrono::steady_clock;

struct Head {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

// One transfer's state, shared by libcurl's callbacks and, when streaming, the thread that runs it.
struct Transfer {
  HttpLimits limits;
  std::string redacted_url;
  std::stop_token stop;
  // Streaming: the body's own abort, asked for when its receiving end closes.
  std::stop_source cancel = std::stop_source(std::nostopstate);
  // Streaming: chunks go to the channel once the head is in. Whole replies: they go to `collected`.
  std::shared_ptr<Channel<BodyItem>> items;
  std::string collected;
  bool head_done = false;
  std::uint16_t status = 0;
  std::promise<std::expected<Head, std::string>> head;
  // Streaming: asked for a reader once the head is in; the reader it gives takes the body.
  BodyReaderFor reader_for;
  std::unique_ptr<BodyReader> reader;
  // What a reader threw: it cannot cross libcurl, so the transfer ends with it as the cause.
  std::string reader_error;
  // Whole replies: the final response's headers, and the body limit.
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t body_limit = 0;
  bool body_over_limit = false;
  const std::function<bool(const sockaddr&)>* address_check = nullptr;
  Clock::time_point last_activity = Clock::now();
  bool idle_expired = false;
  bool receiver_gone = false;
  bool body_too_large = false;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // False when making the body's reader threw: the head is then not done, and the transfer's
  // failure names what was thrown.
  bool finish_head(CURL* curl) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<std::uint16_t>(code);
    if (items && reader_for && !guarded([&] { reader = reader_for(status, stop); })) return false;
    head_done = true;
    if (items) head.set_value(Head{status, headers});
    return true;
  }

  // Runs a call into the reader (or its maker), which may throw; false when it did.
  template <class Call>
  bool guarded(Call&& call) {
    try {
      call();
      return true;
    } catch (const std::exception& error) {
      reader_error = error.what();
    } catch (...) {
      reader_error = "unknown error";
    }
    return false;
  }
};

struct CallbackContext {
  Transfer* transfer;
  CURL* curl;
};

size_t on_header_ctx(char* data, size_t size, size_t count, void* user) {
  auto* ctx = static_cast<CallbackContext*>(user);
  const size_t n = size * count;
  ctx->transfer->last_activity = Clock::now();
  // Counted over every response of the exchange (interim ones too), so a server cannot grow them
  // without end.
  ctx->transfer->header_bytes += n;
  if (ctx->transfer->header_bytes > kMaxReplyHeaderBytes) {
    ctx->transfer->headers_too_large = true;
    return 0;  // makes libcurl abort the transfer
  }
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    ctx->transfer->headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    ctx->transfer->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  if (!ctx->transfer->head_done && (line == "\r\n" || line == "\n")) {
    long code = 0;
    curl_easy_getinfo(ctx->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && !ctx->transfer->finish_head(ctx->curl)) return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ctx = static_cast<CallbackContext*>(user);
  Transfer* t = ctx->transfer;
  const size_t n = size * count;
  if (!t->head_done && !t->finish_head(ctx->curl)) return 0;
  if (t->reader) {
    BodyRead read = BodyRead::Enough;
    if (!t->guarded([&] { read = t->reader->read(std::string_view(data, n)); })) return 0;
    if (read == BodyRead::Enough) {
      t->receiver_gone = true;
      return 0;
    }
    if (read == BodyRead::Progress) t->last_activity = Clock::now();
    return n;
  }
  if (!t->items) {
    if (t->body_limit > 0) {
      curl_off_t announced = -1;
      curl_easy_getinfo(ctx->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if ((announced >= 0 && static_cast<std::uint64_t>(announced) > t->body_limit) ||
          t->collected.size() + n > t->body_limit) {
        t->body_over_limit = true;
        return 0;
      }
    }
    if (n > kMaxReplyBodyBytes - t->collected.size()) {
      t->body_too_large = true;
      return 0;  // makes libcurl abort the transfer
    }
    t->collected.append(data, n);
    t->last_activity = Clock::now();
    return n;
  }
  const auto join = [](BodyItem& waiting, const BodyItem& next) {
    if (waiting.error || waiting.bytes.size() + next.bytes.size() > kJoinedChunkBytes) return false;
    waiting.bytes += next.bytes;
    return true;
  };
  if (!t->items->send_merging(BodyItem{std::string(data, n), std::nullopt}, join, t->stop)) {
    t->receiver_gone = true;
    return 0;  // makes libcurl abort the transfer and drop the connection
  }
  t->last_activity = Clock::now();
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<CallbackContext*>(user)->transfer;
  if (t->stop.stop_requested() || t->cancel.stop_requested()) return 1;
  if (t->items && t->items->closed()) {
    t->receiver_gone = true;
    return 1;
  }
  return 0;
}

// The idle limit and the reader's own wake-up, served between reads; false ends the transfer.
bool serve_timers(Transfer& t) {
  const auto now = Clock::now();
  if (t.limits.read_idle.count() > 0 && now - t.last_activity >= t.limits.read_idle) {
    t.idle_expired = true;
    return false;
  }
  if (!t.reader) return true;
  const auto at = t.reader->wake_at();
  if (!at || now < *at) return true;
  bool more = false;
  if (!t.guarded([&] { more = t.reader->wake(); })) return false;
  if (!more) t.receiver_gone = true;
  return more;
}

// How long to wait for the socket: until the idle limit or the reader's wake-up is due, at most
// kPollMs.
int poll_wait_ms(const Transfer& t) {
  const auto now = Clock::now();
  auto until = now + std::chrono::milliseconds(kPollMs);
  if (t.limits.read_idle.count() > 0) until = std::min(until, t.last_activity + t.limits.read_idle);
  if (t.reader) {
    if (const auto at = t.reader->wake_at()) until = std::min(until, *at);
  }
  if (until <= now) return 0;
  // Rounded up, so the wait never ends just before what it waits for.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
}

curl_socket_t open_checked_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (!(*t->address_check)(address->addr)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct CurlHandle {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  ~CurlHandle() {
    if (resolve) curl_slist_free_all(resolve);
    if (headers) curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

std::expected<void, std::string> check_request(const HttpRequest& request) {
  if (!is_http_url(request.url)) {
    return std::unexpected(fmt::format("builder error for url ({}): only http and https addresses are allowed",
                                       redact_url(request.url)));
  }
  if (auto ok = check_headers(request.headers); !ok) {
    return std::unexpected(fmt::format("builder error for url ({}): {}", redact_url(request.url), ok.error()));
  }
  return {};
}

void configure(CurlHandle& h, const HttpRequest& request, const HttpLimits& limits,
               const std::optional<std::string>& user_agent, CallbackContext& ctx) {
  CURL* c = h.curl;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A name lookup still running when the transfer ends is left to finish on its own thread: by
  // default libcurl waits for it, so a resolver that never answers held every transfer past its
  // time limits and past Stop, for as long as the resolver's own timeout.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, ctx.transfer->error_buffer);
  if (limits.total.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  if (limits.connect.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  }
  if (user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent->c_str());
  for (const auto& [name, value] : request.headers) {
    h.headers = curl_slist_append(h.headers, fmt::format("{}: {}", name, value).c_str());
  }
  // A large body would otherwise wait for a "100 Continue" first.
  h.headers = curl_slist_append(h.headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
  if (request.method == "POST") {
    // Read where it is, not copied: a conversation's body runs to megabytes every turn. The request
    // outlives the handle (the caller holds it through send, the transfer's task through open).
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.address_check) {
    ctx.transfer->address_check = &request.address_check;
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, ctx.transfer);
  }
  if (!request.resolve.empty()) {
    for (const auto& entry : request.resolve) h.resolve = curl_slist_append(h.resolve, entry.c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, h.resolve);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_ctx);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ctx);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
}

// libcurl refuses a header line, or a whole head, past limits of its own before our callback sees it:
// a line too long as "out of memory" once the status line came, a head too large with its own text.
bool reply_headers_rejected(const Transfer& t, CURLcode code) {
  if (t.head_done || code == CURLE_OK) return false;
  if (code == CURLE_OUT_OF_MEMORY && t.header_bytes > 0) return true;
  return std::string_view(t.error_buffer).starts_with("Too large response headers");
}

std::string failure_text(const Transfer& t, CURLcode code) {
  std::string cause;
  if (t.headers_too_large || reply_headers_rejected(t, code)) {
    cause = headers_too_large_text();
  } else if (!t.reader_error.empty()) {
    cause = t.reader_error;
  } else if (t.idle_expired) {
    cause = fmt::format("operation timed out: no data for {} ms", t.limits.read_idle.count());
  } else if (t.body_too_large) {
    cause = body_too_large_text();
  } else if (t.stop.stop_requested() || t.cancel.stop_requested()) {
    cause = kCancelled;
  } else if (t.error_buffer[0] != '\0') {
    cause = t.error_buffer;
  } else {
    cause = curl_easy_strerror(code);
  }
  if (!t.head_done) return fmt::format("error sending request for url ({}): {}", t.redacted_url, cause);
  return fmt::format("error decoding response body for url ({}): {}", t.redacted_url, cause);
}

// Runs the transfer to its end. Unlike curl_easy_perform, a stop or a cancel wakes the wait for the
// socket at once, so a silent server cannot hold the transfer (or its connection) for a poll interval
// or an idle limit. The connection goes with the transfer's own multi handle.
CURLcode perform(CURL* curl, Transfer& t) {
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  {
    const auto wake = [multi] { curl_multi_wakeup(multi); };
    std::stop_callback on_stop(t.stop, wake);
    std::stop_callback on_cancel(t.cancel.get_token(), wake);
    int running = 1;
    while (true) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left))
          if (message->msg == CURLMSG_DONE && message->easy_handle == curl) result = message->data.result;
        break;
      }
      if (t.stop.stop_requested() || t.cancel.stop_requested() || !serve_timers(t)) break;
      if (curl_multi_poll(multi, nullptr, 0, poll_wait_ms(t), nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return result;
}

CurlHandle new_handle() {
  ensure_curl_global();
  CurlHandle h;
  h.curl = curl_easy_init();
  if (!h.curl) {
    std::fputs("Failed to create HTTP client: curl_easy_init failed\n", stderr);
    std::abort();
  }
  return h;
}

}  // namespace

std::expected<std::string, std::string> BodyStream::read_all(std::stop_token stop, std::optional<Clock::time_point> give_up) {
  std::string all;
  while (true) {
    auto item = give_up ? next_until(*give_up, stop) : next(stop);
    if (!item) {
      if (ended()) break;
      close();
      return std::unexpected(fmt::format("error decoding response body for url ({}): {}", redacted_url_, kCancelled));
    }
    if (item->error) return std::unexpected(*item->error);
    if (item->bytes.size() > kMaxReplyBodyBytes - all.size()) {
      close();
      return std::unexpected(body_too_large_text());
    }
    all += item->bytes;
  }
  return all;
}

std::expected<void, std::string> check_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty()) return std::unexpected(std::string("invalid HTTP header name"));
    for (unsigned char c : name) {
      if (!is_token_char(c)) return std::unexpected(std::string("invalid HTTP header name"));
    }
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        return std::unexpected(fmt::format("invalid HTTP header value for `{}`", name));
      }
    }
  }
  return {};
}

std::string redact_url(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  const auto scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos) {
    out.append(rest.substr(0, scheme_end + 3));
    rest.remove_prefix(scheme_end + 3);
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.append(authority);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  }
  out.append(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

std::expected<HttpReply, std::string> HttpClient::send(const HttpRequest& request, std::stop_token stop) const {
  QUARRO_TRY(check_request(request));
  CurlHandle h = new_handle();
  Transfer t;
  t.limits = limits_;
  t.redacted_url = redact_url(request.url);
  t.stop = std::move(stop);
  t.body_limit = request.body_limit;
  CallbackContext ctx{&t, h.curl};
  configure(h, request, limits_, user_agent_, ctx);
  const CURLcode code = perform(h.curl, t);
  if (code != CURLE_OK && !t.body_over_limit) return std::unexpected(failure_text(t, code));
  if (!t.head_done) t.finish_head(h.curl);
  HttpReply reply{t.status, std::move(t.collected)};
  reply.headers = std::move(t.headers);
  reply.body_over_limit = t.body_over_limit;
  curl_off_t announced = -1;
  if (curl_easy_getinfo(h.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 0)
    reply.content_length = static_cast<std::uint64_t>(announced);
  char* location = nullptr;
  if (curl_easy_getinfo(h.curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) reply.redirect_url = location;
  return reply;
}

std::expected<StreamingReply, std::string> HttpClient::open(HttpRequest request, std::stop_token stop,
                                                           std::optional<Clock::time_point> give_up,
                                                           BodyReaderFor reader_for) const {
  QUARRO_TRY(check_request(request));
  auto items = std::make_shared<Channel<BodyItem>>(kBodyQueueChunks);
  auto transfer = std::make_shared<Transfer>();
  transfer->limits = limits_;
  transfer->redacted_url = redact_url(request.url);
  transfer->items = items;
  transfer->cancel = std::stop_source();
  transfer->reader_for = std::move(reader_for);
  auto head = transfer->head.get_future();
  task_runner().spawn([transfer, request = std::move(request), limits = limits_, user_agent = user_agent_](std::stop_token stop) {
    Transfer& t = *transfer;
    t.stop = stop;
    CurlHandle h = new_handle();
    CallbackContext ctx{&t, h.curl};
    configure(h, request, limits, user_agent, ctx);
    t.last_activity = Clock::now();
    const CURLcode code = perform(h.curl, t);
    if (!t.head_done && !(code == CURLE_OK && t.finish_head(h.curl))) {
      t.head.set_value(std::unexpected(failure_text(t, code)));
      t.items->close();
      return;
    }
    if (t.reader) {
      // A transfer stopped or cancelled has nobody left to tell.
      const bool ended_from_outside = t.stop.stop_requested() || t.cancel.stop_requested();
      if (code == CURLE_OK) {
        t.reader->finish();
      } else if (!t.receiver_gone && !ended_from_outside) {
        t.reader->fail(failure_text(t, code));
      }
      t.reader.reset();
    } else if (code != CURLE_OK && !t.receiver_gone) {
      t.items->send(BodyItem{{}, failure_text(t, code)}, stop);
    }
    t.items->close();
  });
  // The transfer's own abort, so a server that took the request and says nothing holds neither
  // the caller nor the connection.
  const auto abort = [transfer] { transfer->cancel.request_stop(); };
  std::expected<Head, std::string> got;
  {
    std::stop_callback on_stop(stop, abort);
    if (give_up && head.wait_until(*give_up) == std::future_status::timeout) abort();
    got = head.get();
  }
  if (!got) return std::unexpected(std::move(got.error()));
  return StreamingReply{got->status, BodyStream(items, transfer->cancel, transfer->redacted_url),
                        std::move(got->headers)};
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::optional<std::string> header_named(const std::vector<std::pair<std::string, std::string>>& headers,
                                        std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (ascii_lower(key) == name) return value;
  }
  return std::nullopt;
}

HttpClient with_user_agent(HttpLimits limits) { return HttpClient(limits, std::string(kUserAgent)); }

HttpClient http_client() { return with_user_agent(HttpLimits{std::chrono::seconds(120), {}, {}}); }

HttpClient listing_http_client() {
  return with_user_agent(HttpLimits{std::chrono::seconds(120), kListingConnectLimit, {}});
}

HttpClient streaming_http_client() {
  return with_user_agent(HttpLimits{{}, std::chrono::seconds(15), std::chrono::seconds(180)});
}

}  // namespace quarro::gateway
