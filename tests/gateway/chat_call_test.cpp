// Both chat calls against the fake provider: requests as sent, statuses, streaming, limits and cancellation.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "fakes/fake_provider.h"
#include "gateway/chat_call.h"
#include "gateway/openai_body.h"
#include "gateway/provider_json.h"
#include "gateway/resident.h"
#include "loopback_listener.h"
#include "nested_json.h"

namespace quarro::gateway {
namespace {

namespace ev = stream_event;
using nlohmann::json;
using test::FakeProvider;
using test::FakeReply;

// Bounds waits that end quickly when the code works, so that a hang turns into a failed check.
constexpr auto kHangGuard = std::chrono::seconds(20);

// Bearer is set for both dialects. The Anthropic tests rely on this to show that the key still
// goes out in x-api-key.
Endpoint endpoint_at(const std::string& base_url, Protocol protocol) {
  Endpoint e;
  e.id = "fake";
  e.label = "Fake";
  e.protocol = protocol;
  e.base_url = base_url;
  e.auth = AuthMode{AuthMode::Kind::Bearer, {}};
  return e;
}

ChatRequest hello(std::string model = "m") {
  ChatRequest r;
  r.model = std::move(model);
  r.messages = {Message{Role::User, {TextBlock{"hello"}}}};
  return r;
}

// Blocks until the stream ends and has no time limit of its own, so it suits replies that end or
// an endpoint with a short idle limit. Use drain_within where a hang is the failure being tested.
std::vector<StreamEvent> drain(StreamReceiver& receiver) {
  std::vector<StreamEvent> events;
  while (auto e = receiver.recv()) events.push_back(std::move(*e));
  return events;
}

// Text and finish reason share one event. The cut-off test keeps the first 40 bytes, which end
// inside that event, so shortening it would change what is tested.
const std::string kOpenAiStream =
    "data: {\"model\":\"served\",\"choices\":[{\"delta\":{\"content\":\"Hi\"},\"finish_reason\":\"stop\"}]}\n\n"
    "data: [DONE]\n\n";
// The idle test cuts this after its first blank line, which leaves the text event whole and drops
// message_stop.
const std::string kAnthropicStream =
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi\"}}\n\n"
    "data: {\"type\":\"message_stop\"}\n\n";

TEST(StreamChat, OpenAiRequestAsSent) {
  FakeProvider fake;
  fake.push_reply("/v1/chat/completions", FakeReply::sse(kOpenAiStream, 7));
  // The doubled slash must not reach the request: the path checked below has exactly one slash
  // before chat.
  HttpProvider provider(endpoint_at(fake.url() + "/v1//", Protocol::OpenAi), "sk-test");
  auto receiver = stream_chat(provider, hello());
  ASSERT_TRUE(receiver) << gateway_error_text(receiver.error());
  const auto events = drain(*receiver);
  // The finish reason and the [DONE] marker together give one Done, which carries the assembled
  // response. Its model is the one the server named, not the requested "m".
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], StreamEvent(ev::TextDelta{"Hi"}));
  EXPECT_EQ(std::get<ev::Done>(events[1]).response->model, "served");

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "Quarroworks/0.1.0");
  // Comparing the text fixes the member order and shows that unset options are left out.
  // stream_options is there because OpenAI-style servers send token usage in a stream only when
  // asked.
  EXPECT_EQ(requests[0].body,
            R"({"messages":[{"content":"hello","role":"user"}],"model":"m","stream":true,"stream_options":{"include_usage":true}})");
}

TEST(StreamChat, AnthropicRequestAsSent) {
  FakeProvider fake;
  fake.push_reply("/v1/messages", FakeReply::sse(kAnthropicStream));
  HttpProvider provider(endpoint_at(fake.url() + "/v1///", Protocol::Anthropic), "ant-key");
  auto receiver = stream_chat(provider, hello());
  ASSERT_TRUE(receiver) << gateway_error_text(receiver.error());
  const auto events = drain(*receiver);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<ev::Done>(events[1]).response->content, "Hi");
  // at() throws if nothing arrived, which gtest reports as a failure, where plain indexing would
  // be undefined behaviour.
  const auto request = fake.requests().at(0);
  EXPECT_EQ(request.path, "/v1/messages");
  EXPECT_EQ(request.header("x-api-key"), "ant-key");  // whatever the endpoint's auth mode says
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  // The endpoint asks for bearer auth, yet this dialect must not send that header in addition to
  // x-api-key.
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
  EXPECT_NE(request.body.find(R"("stream":true)"), std::string::npos);
}

TEST(StreamChat, StatusTable) {
  struct Case {
    int status;
    std::string body;
    std::optional<GatewayError> error;  // nullopt: the stream starts
    std::vector<std::pair<std::string, std::string>> headers{};
  };
  // A 200 whose body is one plain JSON reply still ends in Done, and a 302 is reported, not
  // followed. The byte 0xFF is not valid UTF-8 and becomes U+FFFD, written EF BF BD. Those
  // literals are split because the letter b is a hex digit and would otherwise join the escape
  // before it.
  const std::vector<Case> cases{
      {201, kOpenAiStream, std::nullopt},
      {200, R"({"choices":[{"message":{"content":"Hi"}}]})", std::nullopt},
      {401, "bad key", GatewayError::auth("bad key")},
      {429, "slow down", GatewayError::rate_limited("slow down")},
      {429, "quota", GatewayError::rate_limited("quota", 20), {{"retry-after", "20"}}},
      {500, "boom", GatewayError::api(500, "boom")},
      {302, "moved", GatewayError::api(302, "moved")},
      {400, "a\xFF" "b", GatewayError::api(400, "a\xEF\xBF\xBD" "b")},
  };
  for (const auto& c : cases) {
    FakeProvider fake;
    // Error bodies go out through sse() like the streams do, so the status has to decide the
    // outcome, not the form of the reply.
    FakeReply reply = FakeReply::sse(c.body);
    reply.status = c.status;
    reply.headers = c.headers;
    fake.push_reply("/v1/chat/completions", reply);
    HttpProvider provider(endpoint_at(fake.url() + "/v1", Protocol::OpenAi), "k");
    auto result = stream_chat(provider, hello());
    if (!c.error) {
      ASSERT_TRUE(result) << c.status;
      EXPECT_TRUE(std::holds_alternative<ev::Done>(drain(*result).back()));
    } else {
      ASSERT_FALSE(result) << c.status;
      EXPECT_EQ(result.error(), *c.error) << c.status;
    }
  }
}

TEST(StreamChat, KeyWithALineBreakSendsNothing) {
  FakeProvider fake;
  // Sent as it stands, this key would end its header line and start a second header. The call must
  // fail before anything goes out, and its error text must not repeat the key.
  HttpProvider provider(endpoint_at(fake.url() + "/v1", Protocol::OpenAi), "sk-SECRET\r\nX-Evil: 1");
  auto result = stream_chat(provider, hello());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, GatewayError::Kind::Http);
  EXPECT_EQ(gateway_error_text(result.error()).find("SECRET"), std::string::npos);
  EXPECT_TRUE(fake.requests().empty());
  // A bare line feed is refused too, here in the other dialect and through the whole-reply call.
  HttpProvider anthropic(endpoint_at(fake.url() + "/v1", Protocol::Anthropic), "a\nb");
  EXPECT_EQ(send_chat(anthropic, hello()).error().kind, GatewayError::Kind::Http);
  EXPECT_TRUE(fake.requests().empty());
}

// libcurl can handle schemes other than HTTP, so the refusal has to come from the gateway's own
// client settings. Redirects are covered by the 302 row of StatusTable.
TEST(StreamChat, OnlyHttpAddressesAndNoRedirects) {
  HttpProvider file(endpoint_at("file:///etc", Protocol::OpenAi), "k");
  EXPECT_EQ(stream_chat(file, hello()).error().kind, GatewayError::Kind::Http);
  EXPECT_EQ(send_chat(file, hello()).error().kind, GatewayError::Kind::Http);
}

TEST(StreamChat, BrokenOffOrEmptyBodiesEndWithAnError) {
  struct Case {
    const char* name;
    FakeReply reply;
  };
  // The first event is 88 bytes long, so 40 bytes never complete it and the connection closes
  // before any text can be delivered.
  FakeReply cut = FakeReply::sse(kOpenAiStream.substr(0, 40));
  cut.cut_after = true;
  const std::vector<Case> cases{{"cut early", cut}, {"empty body", FakeReply::sse("")}};
  for (const auto& c : cases) {
    FakeProvider fake;
    fake.push_reply("/v1/chat/completions", c.reply);
    HttpProvider provider(endpoint_at(fake.url() + "/v1", Protocol::OpenAi), "k");
    auto receiver = stream_chat(provider, hello());
    // The head arrived with status 200, so the call itself succeeds in both cases. What goes wrong
    // afterwards can only reach the caller as the last event, and an empty body must not pass for
    // a finished answer.
    ASSERT_TRUE(receiver) << c.name;
    const auto events = drain(*receiver);
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_TRUE(std::holds_alternative<ev::Error>(events.back())) << c.name;
  }
}

TEST(StreamChat, IdleLimitEndsAStalledStream) {
  FakeProvider fake;
  // The 2 added to the position keeps the blank line that closes the event. Without it the text
  // would never be delivered and only the error would come.
  FakeReply reply = FakeReply::sse(kAnthropicStream.substr(0, kAnthropicStream.find("\n\n") + 2));
  reply.stall_after = true;
  fake.push_reply("/v1/messages", reply);
  // The first client serves send_chat and the second serves stream_chat, so the short limit goes
  // into the second. The empty first limit leaves the total time open, and the third is the 200 ms
  // allowed without progress.
  HttpClients clients{http_client(), with_user_agent(HttpLimits{{}, std::chrono::seconds(5), std::chrono::milliseconds(200)})};
  HttpProvider provider(endpoint_at(fake.url() + "/v1", Protocol::Anthropic), "k", clients);
  auto receiver = stream_chat(provider, hello());
  ASSERT_TRUE(receiver);
  const auto events = drain(*receiver);
  // Text received before the stall is kept, and the timeout follows it as an event of its own.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], StreamEvent(ev::TextDelta{"Hi"}));
  const auto* error = std::get_if<ev::Error>(&events[1]);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->message.find("timed out"), std::string::npos) << error->message;
}

TEST(StreamChat, SlowButSteadyStreamIsReadToTheEnd) {
  FakeProvider fake;
  FakeReply reply = FakeReply::sse(kOpenAiStream, 10);
  reply.pause = std::chrono::milliseconds(100);
  fake.push_reply("/v1/chat/completions", reply);
  // The limit is fifteen times the pause, so a loaded machine does not trip it. It applies to
  // waiting for progress, not to the length of the whole stream.
  HttpClients clients{http_client(), with_user_agent(HttpLimits{{}, std::chrono::seconds(5), std::chrono::milliseconds(1500)})};
  HttpProvider provider(endpoint_at(fake.url() + "/v1", Protocol::OpenAi), "k", clients);
  auto receiver = stream_chat(provider, hello());
  ASSERT_TRUE(receiver);
  EXPECT_TRUE(std::holds_alternative<ev::Done>(drain(*receiver).back()));
}

// Reads what the peer sends into `into` until `enough` says so, the peer closes, or `until` passes.
bool read_until(int fd, std::string& into, const std::function<bool()>& enough, std::chrono::steady_clock::time_point until) {
  char buffer[64 * 1024];
  while (!enough()) {
    // The remaining time is worked out again on each pass, so a peer that trickles bytes cannot
    // push the deadline back.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    // The check for zero or less comes first because poll() takes a negative timeout to mean
    // waiting without end. A poll result of 0 is a timeout and a negative one an error; both give
    // up.
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Zero means the peer closed. Whatever was read before stays in `into`, so the caller can
    // still report how much arrived.
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// write() may take only part of the text, so the loop goes on with the remainder. On an error it
// stops silently, and the client's own checks then show that the reply is incomplete.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A provider may answer before it has read the whole request. The call then returns while most of
// a large body is still to go out, and what sends it must not depend on anything the call held.
TEST(StreamChat, ABodyStillGoingOutWhenTheCallReturnsArrivesWhole) {
  ChatRequest request = hello();
  std::string text(24 << 20, ' ');  // more than loopback's socket buffers hold: most waits for the server
  // Since 7 and 26 share no factor, the text runs through all 26 letters before repeating: a, h,
  // o, v, c and so on. Bytes lost or moved therefore show up unless the shift is a multiple of 26,
  // which a run of one letter would hide completely.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i * 7 % 26);
  request.messages[0].content = {TextBlock{std::move(text)}};
  // Built before the call by the writer that the streamed request uses, so the server can compare
  // the body byte for byte.
  const std::string expected(write_openai_body_text(request, true));
  // A bare listener takes the place of FakeProvider because the answer has to go out between
  // reading the request's head and reading its body. The listener, the promise and the buffer are
  // declared before the thread: the jthread is destroyed first and joins while they still exist.
  test::Listener listener;
  std::promise<void> returned;
  std::string received;
  std::jthread server([&, call_returned = returned.get_future()] {
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    pollfd ready{listener.fd, POLLIN, 0};
    // If the client never connects, the wait runs out and the thread ends, so joining it cannot
    // hang the test.
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())) <= 0) return;
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string got;
    // Stops at the blank line that ends the head. The same read may already have brought in the
    // start of the body.
    if (read_until(fd, got, [&] { return got.find("\r\n\r\n") != std::string::npos; }, until)) {
      const auto head_end = got.find("\r\n\r\n") + 4;
      const std::string head = ascii_lower(got.substr(0, head_end));
      // Keeps the body bytes that came along with the head; dropping them would make a complete
      // body look short.
      received = got.substr(head_end);
      write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
      // Reading resumes only after stream_chat has returned, or after the guard. That gap is the
      // point of the test: most of the body must leave the client with the call already over.
      call_returned.wait_for(kHangGuard);
      const auto length_at = head.find("content-length:");
      // 15 is the length of "content-length:". stoul skips the blank after it and stops at the
      // line's end. With no such header the length is 0, nothing more is read and the comparison
      // fails.
      const std::size_t length = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 15));
      read_until(fd, received, [&] { return received.size() >= length; }, until);
      // The verdict travels back as the reply's text, so the test thread learns it from the stream
      // and need not read `received`, which belongs to the server thread.
      const std::string verdict = received == expected ? "whole" : fmt::format("{} bytes, not as built", received.size());
      write_all(fd, "data: {\"choices\":[{\"delta\":{\"content\":\"" + verdict +
                        "\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n");
    }
    ::close(fd);
  });
  HttpProvider provider(endpoint_at(fmt::format("http://127.0.0.1:{}/v1", listener.port), Protocol::OpenAi), "k");
  auto receiver = stream_chat(provider, request);
  // Set before the assertion, so a failed call does not leave the server thread waiting out its
  // guard.
  returned.set_value();
  ASSERT_TRUE(receiver) << gateway_error_text(receiver.error());
  const auto events = drain(*receiver);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], StreamEvent(ev::TextDelta{"whole"}));
}

TEST(StreamChat, BackpressureHoldsTheServerAndADroppedReceiverClosesTheConnection) {
  FakeProvider fake;
  const std::string event =
      "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(8000, 'x') + "\"}}]}\n\n";
  std::string body;
  for (int i = 0; i < 4000; ++i) body += event;  // about 32 MB
  fake.push_reply("/v1/chat/completions", FakeReply::sse(body, 64 * 1024));
  HttpProvider provider(endpoint_at(fake.url() + "/v1", Protocol::OpenAi), "k");
  {
    // The receiver lives only inside this block. Leaving the block drops it, and that is what
    // closes the connection awaited below.
    auto receiver = stream_chat(provider, hello());
    ASSERT_TRUE(receiver);
    // One event taken first proves that the transfer is running, so the figures below measure a
    // held server and not one that has yet to start.
    ASSERT_TRUE(receiver->recv().has_value());
    // Nothing more is read: the bounded channel and the body queue fill and the server is held back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Without a bound, loopback could carry much of the 32 MB during the pause and the client
    // would be storing it. A server still short of the end shows that the reader's pace reaches
    // it.
    EXPECT_FALSE(fake.all_bodies_finished());
    EXPECT_LT(fake.bytes_sent(), body.size());
  }
  EXPECT_TRUE(fake.wait_client_left(kHangGuard));
}

// Events taken until the reader ends or, as a hang guard, `limit` passes.
std::vector<StreamEvent> drain_within(StreamReceiver& receiver, std::chrono::milliseconds limit) {
  std::vector<StreamEvent> events;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  // The call itself appends what is ready, so the loop has no body. It ends in the same way for a
  // finished stream and for a passed limit, so callers look at the last event to tell the two
  // apart.
  while (receiver.recv_ready_until(events, give_up)) {
  }
  return events;
}

// A reply that sends one event, then half of the next, then either nothing or only keep-alive comments:
// inside the unfinished event, or as events of their own.
struct Stall {
  const char* name;
  FakeReply reply;
};
std::vector<Stall> stalls() {
  const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n";
  FakeReply silent = FakeReply::sse(first);
  // Breaks off inside a member name with no line end, so no parser can make an event of it.
  silent.chunks.push_back("data: {\"choices\":[{\"delta\":{\"con");
  silent.stall_after = true;
  FakeReply inside = FakeReply::sse(first);
  // The half line is now ended, but no blank line follows, so the event stays open. The comment
  // line, sent again every 50 ms, adds bytes without ever completing it.
  inside.chunks.insert(inside.chunks.end(), {"data: {\"choices\":[{\"delta\":{\"con\n", ": keep-alive\n"});
  inside.pause = std::chrono::milliseconds(50);
  inside.repeat_last = true;
  FakeReply between = FakeReply::sse(first);
  // The blank line closes an event that holds only a comment. In server-sent events a block
  // without data delivers nothing, so the reader sees no progress here either.
  between.chunks.push_back(": ping\n\n");
  between.pause = std::chrono::milliseconds(50);
  between.repeat_last = true;
  return {{"silent mid-event", silent}, {"comments inside the event", inside}, {"comment events", between}};
}

// Stop and a turn's time limit both drop the receiver: the transfer itself ends, whatever the server
// does, and long before any idle limit.
TEST(StreamChat, ADroppedReceiverEndsAStalledTransferAtOnce) {
  for (const auto& c : stalls()) {
    SCOPED_TRACE(c.name);
    FakeProvider fake;
    fake.push_reply("/v1/chat/completions", c.reply);
    HttpProvider provider(endpoint_at(fake.url() + "/v1", Protocol::OpenAi), "k");
    {
      auto receiver = stream_chat(provider, hello());
      ASSERT_TRUE(receiver);
      std::vector<StreamEvent> first;
      // Waiting for the first event puts the drop in the middle of a running transfer. The
      // deadline keeps a broken stream from blocking the test.
      ASSERT_TRUE(receiver->recv_ready_until(first, std::chrono::steady_clock::now() + kHangGuard));
      EXPECT_EQ(first.front(), StreamEvent(ev::TextDelta{"Hi"}));
      // One connection is open before the drop; otherwise the wait for none below could succeed
      // without showing anything.
      EXPECT_EQ(fake.client_connections(), 1u);
    }
    // None of these replies ends by itself, so the count can reach zero in time only because the
    // client closed.
    EXPECT_TRUE(fake.wait_no_client_connections(std::chrono::seconds(5))) << "the connection is still open";
  }
}

// What a body's reader, or the making of it, throws cannot cross libcurl: the transfer ends, with its
// connection, and the reader or the caller hears why, however long the server would have gone on.
TEST(StreamChat, AReaderThatThrowsEndsItsTransferAndHearsWhy) {
  // finish() and fail() fill the same promise, which accepts one value and throws on a second, so
  // a reader must be told exactly one of the two. wake_at() returns nothing, so this reader asks
  // for no timed wake-up.
  struct Throwing final : BodyReader {
    explicit Throwing(std::shared_ptr<std::promise<std::string>> told) : told(std::move(told)) {}
    BodyRead read(std::string_view) override { throw std::runtime_error("the reader broke"); }
    std::optional<std::chrono::steady_clock::time_point> wake_at() const override { return std::nullopt; }
    bool wake() override { return true; }
    void finish() override { told->set_value("finished"); }
    void fail(std::string_view cause) override { told->set_value(std::string(cause)); }
    std::shared_ptr<std::promise<std::string>> told;
  };
  FakeProvider fake;
  FakeReply reply = FakeReply::sse(kOpenAiStream);
  // The server keeps the connection open after its last byte, so only the exception can end the
  // transfer.
  reply.stall_after = true;
  fake.push_reply("/v1/chat/completions", reply);
  auto told = std::make_shared<std::promise<std::string>>();
  auto cause = told->get_future();
  HttpRequest request;
  request.url = fake.url() + "/v1/chat/completions";
  request.body = "{}";
  // The function is given the response status and builds the reader for that reply. It holds its
  // own share of the promise, so the promise lives as long as a reader may still report to it.
  auto opened = streaming_http_client().open(std::move(request), {}, {}, [told](std::uint16_t, std::stop_token) {
    return std::make_unique<Throwing>(told);
  });
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ(cause.wait_for(kHangGuard), std::future_status::ready);
  // Had finish() been called instead, the text would be "finished" and this check would fail.
  EXPECT_NE(cause.get().find("the reader broke"), std::string::npos);
  EXPECT_TRUE(fake.wait_no_client_connections(std::chrono::seconds(5))) << "the connection is still open";

  // Making the reader throws: the call fails with it rather than wait for a head that never comes.
  fake.push_reply("/v1/chat/completions", reply);
  // The first request was moved into open(), so the second exchange needs one of its own.
  HttpRequest again;
  again.url = fake.url() + "/v1/chat/completions";
  again.body = "{}";
  // Run on another thread so that the wait can be bounded: open() called directly would block the
  // test if the exception were lost.
  auto call = std::async(std::launch::async, [&] {
    return streaming_http_client().open(std::move(again), {}, {}, [](std::uint16_t, std::stop_token) -> std::unique_ptr<BodyReader> {
      throw std::runtime_error("no reader today");
    });
  });
  ASSERT_EQ(call.wait_for(kHangGuard), std::future_status::ready);
  const auto failed = call.get();
  // Here no reader exists that could be told, so the cause has to come back as the result of
  // open() itself.
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("no reader today"), std::string::npos) << failed.error();
  EXPECT_TRUE(fake.wait_no_client_connections(std::chrono::seconds(5))) << "the connection is still open";
}

// A provider that takes the request and then says nothing, before its head or inside an error
// status's body: Stop and a wait given up end the call at once in both dialects, with its transfer
// and connection, long before any idle limit.
TEST(StreamChat, StopAndGivingUpEndACallWhoseReplyNeverBegins) {
  // The two replies stop the call at different points: this one before any status is known, the
  // next after a 500 whose body is broken off. An error body is read in full before stream_chat
  // returns, so the caller is still waiting inside the call.
  FakeReply headless = FakeReply::sse(kOpenAiStream);
  headless.stall_before_head = true;
  FakeReply error_body = FakeReply::json(500, R"({"error":{"message":)");
  error_body.stall_after = true;
  struct Stall {
    const char* name;
    const FakeReply& reply;
    // Says whether the server sends any bytes at all, and so whether the test can wait for some
    // before it stops the call.
    bool head_sent;
  };
  for (const auto protocol : {Protocol::OpenAi, Protocol::Anthropic}) {
    for (const auto& stall : {Stall{"before the head", headless, false}, Stall{"inside an error's body", error_body, true}}) {
      // Each reply is ended in two ways, by a stop request and by a deadline, with a new server
      // each time so that connection and byte counts start from zero.
      for (const bool stop : {true, false}) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", protocol == Protocol::OpenAi ? "OpenAI" : "Anthropic", stall.name,
                                 stop ? "Stop" : "given up"));
        FakeProvider fake;
        const std::string path = protocol == Protocol::OpenAi ? "/v1/chat/completions" : "/v1/messages";
        fake.push_reply(path, stall.reply);
        HttpProvider provider(endpoint_at(fake.url() + "/v1", protocol), "k");
        std::stop_source source;
        std::optional<std::chrono::steady_clock::time_point> give_up;
        // The deadline is a point in time fixed before the call starts, so connecting and sending
        // count towards the 300 ms. In the Stop runs it stays empty and only the token can end the
        // call.
        if (!stop) give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        auto call = std::async(std::launch::async, [&] { return stream_chat(provider, hello(), source.get_token(), give_up); });
        // The request must have reached the server first; a stop before that would test a call
        // that never started waiting.
        EXPECT_TRUE(fake.wait_requests(path, 1, kHangGuard));
        const auto guard_ends = std::chrono::steady_clock::now() + kHangGuard;
        // For the error reply, waits until bytes have gone out so that the stop falls after the
        // head. The headless reply sends none, so waiting there would only use up the guard.
        while (stall.head_sent && fake.bytes_sent() == 0 && std::chrono::steady_clock::now() < guard_ends)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (stop) source.request_stop();
        if (call.wait_for(kHangGuard) != std::future_status::ready) {
          // A future from std::async waits for its task when destroyed. Releasing the stalls lets
          // the call end, so that leaving through FAIL does not hang.
          fake.release_stalls();
          FAIL() << "the call did not end";
        }
        const auto result = call.get();
        ASSERT_FALSE(result);
        // A stop and a passed deadline give the same message, so one check serves both.
        EXPECT_NE(gateway_error_text(result.error()).find("the request was cancelled"), std::string::npos)
            << gateway_error_text(result.error());
        EXPECT_TRUE(fake.wait_no_client_connections(std::chrono::seconds(5))) << "the connection is still open";
      }
    }
  }
}

// Comments keep the bytes coming but not the reply: the idle limit still ends the stream.
TEST(StreamChat, KeepAliveCommentsDoNotHoldOffTheIdleLimit) {
  for (const auto& c : stalls()) {
    SCOPED_TRACE(c.name);
    FakeProvider fake;
    fake.push_reply("/v1/chat/completions", c.reply);
    // Comments come every 50 ms, about eight of them within the 400 ms limit. If bytes alone
    // counted as progress, the two commented replies would never time out.
    HttpClients clients{http_client(), with_user_agent(HttpLimits{{}, std::chrono::seconds(5), std::chrono::milliseconds(400)})};
    HttpProvider provider(endpoint_at(fake.url() + "/v1", Protocol::OpenAi), "k", clients);
    auto receiver = stream_chat(provider, hello());
    ASSERT_TRUE(receiver);
    // drain() would hang here if the limit failed, so reading is bounded at 10 seconds, well
    // beyond the 400 ms being tested.
    const auto events = drain_within(*receiver, std::chrono::seconds(10));
    ASSERT_FALSE(events.empty());
    // A reader still running at the bound has delivered only its text, so the last event would not
    // be an error and the next check says so.
    const auto* error = std::get_if<ev::Error>(&events.back());
    ASSERT_NE(error, nullptr) << "the stream never ended";
    EXPECT_NE(error->message.find("timed out"), std::string::npos) << error->message;
    // The timeout must also end the transfer, not just tell the reader about it.
    EXPECT_TRUE(fake.wait_no_client_connections(std::chrono::seconds(5)));
  }
}

// A head too large to read is named as such, not as a provider out of reach: many header lines, or
// one line past libcurl's own limit.
TEST(StreamChat, AHeadTooLargeIsNamed) {
  FakeReply many = FakeReply::sse(kOpenAiStream);
  // 128 values of 8000 bytes make 1,024,000 bytes. The 256 KiB bound, 262,144 bytes, is passed at
  // about the 33rd, while no single line is unusually long.
  for (int i = 0; i < 128; ++i) many.headers.emplace_back("x-pad-" + std::to_string(i), std::string(8000, 'a'));
  FakeReply one = FakeReply::sse(kOpenAiStream);
  // One value of 1 MiB, which libcurl refuses by itself, so this failure arises in a different
  // place from the one above.
  one.headers.emplace_back("x-pad", std::string(1 << 20, 'a'));
  for (const auto& [name, reply] : {std::pair{"many lines", many}, std::pair{"one line", one}}) {
    SCOPED_TRACE(name);
    for (const bool streamed : {true, false}) {
      FakeProvider fake;
      fake.push_reply("/v1/chat/completions", reply);
      HttpProvider provider(endpoint_at(fake.url() + "/v1", Protocol::OpenAi), "k");
      std::optional<GatewayError> error;
      if (streamed) {
        if (auto r = stream_chat(provider, hello()); !r) error = r.error();
      } else if (auto r = send_chat(provider, hello()); !r) {
        error = r.error();
      }
      ASSERT_TRUE(error) << (streamed ? "streamed" : "whole");
      // Both causes and both calls must end in the same sentence, so a reader is not told that the
      // provider could not be reached.
      EXPECT_EQ(explain_gateway_error(*error),
                "The provider's reply could not be read: its headers were too large (over 256 KiB).")
          << gateway_error_text(*error);
    }
  }
}

TEST(SendChat, OpenAiReply) {
  FakeProvider fake;
  // The three tool calls differ in their arguments: absent, an empty string, and valid JSON in a
  // string. There is a reasoning text as well, and the usage counts 40 of the 100 prompt tokens as
  // cached.
  fake.push_reply("/v1/chat/completions", FakeReply::json(200, R"({
    "model": "served",
    "choices": [{"message": {"reasoning_content": "why", "content": "text",
      "tool_calls": [{"id": "c1", "function": {"name": "f"}},
                     {"id": "c2", "function": {"name": "g", "arguments": ""}},
                     {"id": "c3", "function": {"name": "h", "arguments": "{\"a\":1}"}}]},
      "finish_reason": "tool_calls"}],
    "usage": {"prompt_tokens": 100, "completion_tokens": 5, "prompt_tokens_details": {"cached_tokens": 40}}})"));
  HttpProvider provider(endpoint_at(fake.url() + "/v1/", Protocol::OpenAi), "k");
  auto reply = send_chat(provider, hello());
  ASSERT_TRUE(reply) << gateway_error_text(reply.error());
  // The order is fixed: thinking, text, then tool calls as listed. Absent arguments become an
  // empty object, while text that does not parse, here the empty string, is kept under its own
  // member so that it is not mistaken for a call without arguments.
  EXPECT_EQ(reply->blocks, (std::vector<ContentBlock>{
                               ThinkingBlock{"why", std::nullopt},
                               TextBlock{"text"},
                               ToolUseBlock{"c1", "f", json::object()},
                               ToolUseBlock{"c2", "g", json{{"__quarro_unparsed_arguments", ""}}},
                               ToolUseBlock{"c3", "h", json{{"a", 1}}},
                           }));
  EXPECT_EQ(reply->content, "text");
  EXPECT_EQ(reply->stop_reason, StopKind::ToolUse);
  // OpenAI counts cached tokens within the prompt, so they are taken out: 100 - 40 = 60 input
  // tokens and 40 read from the cache. Left in, they would be counted twice.
  EXPECT_EQ(reply->usage, (Usage{.input_tokens = 60, .output_tokens = 5, .cache_read_tokens = 40}));
  EXPECT_FALSE(reply->timing.has_value());
  const auto request = fake.requests().at(0);
  EXPECT_EQ(request.path, "/v1/chat/completions");
  EXPECT_NE(request.body.find(R"("stream":false)"), std::string::npos);
}

TEST(SendChat, AnthropicReply) {
  FakeProvider fake;
  fake.push_reply("/v1/messages", FakeReply::json(200, R"({
    "content": [{"type": "text", "text": ""}, {"type": "thinking", "thinking": "t", "signature": "s"},
                {"type": "tool_use", "id": "i", "name": "n"}, {"type": "server_tool_use"}],
    "stop_reason": "max_tokens",
    "usage": {"input_tokens": 10, "output_tokens": 2, "cache_creation_input_tokens": 30,
              "cache_creation": {"ephemeral_5m_input_tokens": 10, "ephemeral_1h_input_tokens": 20}}})"));
  HttpProvider provider(endpoint_at(fake.url() + "/v1", Protocol::Anthropic), "k");
  // The reply names no model, so the requested name "asked" has to appear in the result.
  auto reply = send_chat(provider, hello("asked"));
  ASSERT_TRUE(reply) << gateway_error_text(reply.error());
  EXPECT_EQ(reply->model, "asked");
  // The empty text block is kept, the block of an unhandled type is skipped, and a tool call
  // without input gets null, where the OpenAI reader gives an empty object.
  EXPECT_EQ(reply->blocks, (std::vector<ContentBlock>{TextBlock{""}, ThinkingBlock{"t", "s"}, ToolUseBlock{"i", "n", nullptr}}));
  EXPECT_EQ(reply->stop_reason, StopKind::MaxTokens);
  // Input stays at 10 because Anthropic reports cache tokens separately and nothing is subtracted.
  // The 30 written are the sum of the five-minute and one-hour parts, 10 + 20, and must not be
  // added to them again.
  EXPECT_EQ(reply->usage, (Usage{.input_tokens = 10, .output_tokens = 2, .cache_write_tokens = 30,
                                 .cache_write_5m_tokens = 10, .cache_write_1h_tokens = 20, .calls = 1}));
}

TEST(SendChat, Failures) {
  struct Case {
    const char* name;
    Protocol protocol;
    FakeReply reply;
    GatewayError::Kind kind;
  };
  // A 200 is not enough for success: a body that holds only an error object becomes an Api error,
  // while a body that is not JSON is a Serialization error.
  const std::vector<Case> cases{
      {"401", Protocol::OpenAi, FakeReply::json(401, "no"), GatewayError::Kind::Auth},
      {"500", Protocol::Anthropic, FakeReply::json(500, "down"), GatewayError::Kind::Api},
      {"not JSON", Protocol::OpenAi, FakeReply::json(200, "<html>"), GatewayError::Kind::Serialization},
      {"200 carrying only an error", Protocol::OpenAi, FakeReply::json(200, R"({"error":{"message":"quota"}})"),
       GatewayError::Kind::Api},
      {"200 carrying only an error", Protocol::Anthropic,
       FakeReply::json(200, R"({"type":"error","error":{"message":"overloaded"}})"), GatewayError::Kind::Api},
  };
  for (const auto& c : cases) {
    FakeProvider fake;
    fake.push_reply(c.protocol == Protocol::OpenAi ? "/v1/chat/completions" : "/v1/messages", c.reply);
    HttpProvider provider(endpoint_at(fake.url() + "/v1", c.protocol), "k");
    auto reply = send_chat(provider, hello());
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().kind, c.kind) << c.name;
  }
}

TEST(SendChat, TotalLimitEndsASlowExchange) {
  FakeProvider fake;
  // An opening brace and then silence: the head and some of the body have arrived, so only a limit
  // on the whole exchange ends the wait.
  FakeReply reply = FakeReply::json(200, "{");
  reply.stall_after = true;
  fake.push_reply("/v1/chat/completions", reply);
  // Here the short limit goes into the first client, the one send_chat uses, and it is the first
  // of the three limits, covering the exchange from start to end.
  HttpClients clients{with_user_agent(HttpLimits{std::chrono::milliseconds(300), {}, {}}), streaming_http_client()};
  HttpProvider provider(endpoint_at(fake.url() + "/v1", Protocol::OpenAi), "k", clients);
  auto result = send_chat(provider, hello());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, GatewayError::Kind::Http);
}

TEST(SendChat, BodiesReadInOnePieceAreCapped) {
  // One byte over the cap, written in 1 MiB chunks without a length, so only counting can stop it.
  FakeReply big;
  // Counts down to zero: the 64 MiB cap gives 64 full pieces, and the extra byte becomes a 65th
  // piece of its own.
  for (std::size_t left = kMaxReplyBodyBytes + 1; left > 0;) {
    const std::size_t n = std::min<std::size_t>(left, 1 << 20);
    big.chunks.emplace_back(n, ' ');
    left -= n;
  }
  // The same body under status 500. A stream's events are not gathered into one piece, but its
  // error body is, so the cap has to hold there too.
  FakeReply big_error = big;
  big_error.status = 500;
  big_error.content_type = "text/plain";
  struct Case {
    const char* name;
    FakeReply reply;
    bool streamed;
  };
  const std::vector<Case> cases{{"a whole reply", big, false}, {"the error body of a stream", big_error, true}};
  for (const auto& c : cases) {
    FakeProvider fake;
    fake.push_reply("/v1/chat/completions", c.reply);
    HttpProvider provider(endpoint_at(fake.url() + "/v1", Protocol::OpenAi), "k");
    const auto error = c.streamed ? stream_chat(provider, hello()).error() : send_chat(provider, hello()).error();
    EXPECT_EQ(error.kind, GatewayError::Kind::Http) << c.name;
    EXPECT_NE(error.text.find("the reply body is larger than 64 MiB"), std::string::npos) << c.name << ": " << error.text;
  }
}

TEST(SendChat, RepliesNestedTooDeepAreRefused) {
  const std::string deep = test::nested_json();
  struct Case {
    const char* name;
    Protocol protocol;
    std::string body;
  };
  // Anthropic puts the input straight into the reply, so the depth shows when the reply is parsed.
  // OpenAI sends arguments as a string: dump() quotes and escapes the nested text, and its depth
  // appears only when that string is parsed in turn.
  const std::vector<Case> cases{
      {"a tool input in the reply", Protocol::Anthropic,
       R"({"content":[{"type":"tool_use","id":"t","name":"n","input":)" + deep + "}]}"},
      {"tool arguments in the reply", Protocol::OpenAi,
       R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"n","arguments":)" + json(deep).dump() +
           "}}]}}]}"},
  };
  for (const auto& c : cases) {
    FakeProvider fake;
    fake.push_reply(c.protocol == Protocol::OpenAi ? "/v1/chat/completions" : "/v1/messages", FakeReply::json(200, c.body));
    HttpProvider provider(endpoint_at(fake.url() + "/v1", c.protocol), "k");
    auto reply = send_chat(provider, hello());
    ASSERT_FALSE(reply) << c.name;
    // Arguments nested too deep fail the whole reply; they are not kept as unparsed text in the
    // way an empty string is.
    EXPECT_EQ(reply.error(), GatewayError::serialization(std::string(kProviderJsonTooDeep))) << c.name;
  }
}

TEST(HttpProviderRecord, ClientRecords) {
  HttpProvider anthropic(endpoint_at("https://api.anthropic.com/v1///", Protocol::Anthropic), "k");
  const auto& a = std::get<AnthropicClient>(anthropic.client());
  // The Anthropic record stores its address with the trailing slashes already removed.
  EXPECT_EQ(a.base_url, "https://api.anthropic.com/v1");
  EXPECT_TRUE(a.first_party_host);
  HttpProvider other(endpoint_at("https://proxy.example/api.anthropic.com/", Protocol::Anthropic), "k");
  EXPECT_TRUE(std::get<AnthropicClient>(other.client()).first_party_host);
  HttpProvider compatible(endpoint_at("https://api.z.ai/api/anthropic", Protocol::Anthropic), "k");
  EXPECT_FALSE(std::get<AnthropicClient>(compatible.client()).first_party_host);
  HttpProvider openai(endpoint_at("https://h/v1///", Protocol::OpenAi), "k");
  // The OpenAI record keeps the address as configured. The slashes are dropped later, when the
  // request path is built, as OpenAiRequestAsSent shows.
  EXPECT_EQ(std::get<OpenAiClient>(openai.client()).base_url, "https://h/v1///");
  EXPECT_FALSE(openai.configured_prices.has_value());
  EXPECT_FALSE(openai.cached_models().has_value());
}

TEST(ResidentModels, AskTheServerRoot) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::optional<std::vector<ResidentModel>> expected;
  };
  // An empty name falls back to model, a missing size_vram counts as 0, and an entry with neither
  // name is left out. An empty list means that nothing is loaded; nullopt means the server gave no
  // usable answer, and a repeated member spoils the whole reply.
  const std::vector<Case> cases{
      {"listed", FakeReply::json(200, R"({"models":[{"name":"","model":"llama3:8b","size_vram":5},{"name":"q"},{"model":""}]})"),
       std::vector<ResidentModel>{{"llama3:8b", 5}, {"q", 0}}},
      {"empty", FakeReply::json(200, R"({"models":[]})"), std::vector<ResidentModel>{}},
      {"no models member", FakeReply::json(200, "{}"), std::vector<ResidentModel>{}},
      {"404", FakeReply::json(404, "{}"), std::nullopt},
      {"duplicate member", FakeReply::json(200, R"({"models":[{"name":"a","name":"b"}]})"), std::nullopt},
  };
  for (const auto& c : cases) {
    FakeProvider fake;
    fake.push_reply("/api/ps", c.reply);
    // The address ends in /v1/, but the question goes to /api/ps at the server's root, so the
    // version segment has to be removed first.
    EXPECT_EQ(resident_models(fake.url() + "/v1/"), c.expected) << c.name;
    EXPECT_EQ(fake.requests().at(0).path, "/api/ps") << c.name;
  }
  FakeProvider stalled;
  FakeReply silent = FakeReply::json(200, "");
  silent.stall_after = true;
  stalled.push_reply("/api/ps", silent);
  // The head arrives and the body never does, so the 200 ms total limit ends the call. That counts
  // as no answer, not as an empty list.
  EXPECT_EQ(resident_models(stalled.url(), HttpClient(HttpLimits{std::chrono::milliseconds(200), {}, {}}, std::nullopt)),
            std::nullopt);
}

}  // namespace
}  // namespace quarro::gateway
