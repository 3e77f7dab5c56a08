// The session's model forwarder against the fake provider: what it carries, what it refuses, what it
// counts, and that stopping it ends the calls under way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "base/file_io.h"
#include "fakes/fake_provider.h"
#include "gateway/model_forwarder.h"

namespace quarro::gateway {
namespace {

using nlohmann::json;
using test::FakeProvider;
using test::FakeReply;

constexpr auto kHangGuard = std::chrono::seconds(20);
const std::string kQuarroKey = "sk-quarro-key";

std::shared_ptr<ModelForwarder> forwarder_to(const std::string& base_url, ForwarderLimits limits = {}) {
  auto started = ModelForwarder::start({base_url, {{"x-api-key", kQuarroKey}}}, limits);
  EXPECT_TRUE(started) << started.error();
  return *started;
}

// A connected socket to the forwarder's port.
UniqueFd connect_to(const ModelForwarder& forwarder) {
  const std::string url = forwarder.base_url();
  const auto colon = url.rfind(':');
  const int port = std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1));
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

void send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Reads until the forwarder closes the connection (or the hang guard passes).
std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  pollfd wait{fd, POLLIN, 0};
  while (::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())) > 0) {
    const auto got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

std::string request_text(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& body, std::string method = "POST") {
  std::string text = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return text;
}

std::string call_through(const ModelForwarder& forwarder, const std::string& text) {
  auto fd = connect_to(forwarder);
  send_text(fd.fd, text);
  return read_to_end(fd.fd);
}

// The path part of the forwarder's address: its token segment.
std::string token_path(const ModelForwarder& forwarder) { return "/" + forwarder.token(); }

std::string sse(const std::vector<json>& events) {
  std::string body;
  for (const auto& event : events) body += "event: " + event["type"].get<std::string>() + "\ndata: " + event.dump() + "\n\n";
  return body;
}

const std::string kStream = sse({
    {{"type", "message_start"},
     {"message", {{"id", "msg_1"}, {"model", "claude-served"}, {"usage", {{"input_tokens", 40}, {"cache_read_input_tokens", 5}, {"output_tokens", 1}}}}}},
    {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Hi"}}}},
    {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 9}}}},
    {{"type", "message_stop"}},
});

// The program's credentials and any header that could carry one stay behind; the protocol's own
// headers, dated beta names and quarro's key go on; the reply comes back byte for byte and its usage
// is counted by the model it names.
TEST(ModelForwarder, CarriesOnlyTheProtocolsHeadersAndQuarrosKeyAndCountsTheReply) {
  FakeProvider fake;
  fake.push_reply("/v1/messages", FakeReply::sse(kStream, 17));
  auto forwarder = forwarder_to(fake.url() + "/");
  const std::string person = "sk-person-1234";
  const std::string reply = call_through(
      *forwarder,
      request_text(token_path(*forwarder) + "/v1/messages?beta=true",
                   {{"Content-Type", "application/json"},
                    {"anthropic-version", "2023-06-01"},
                    {"anthropic-beta", "fine-grained-tool-streaming-2025-05-14, " + person + ",claude-code-20250219"},
                    {"x-api-key", person},
                    {"Authorization", "Bearer " + person},
                    {"X-Person-Key", person},
                    {"user-agent", "claude-cli/2.0.0 (external, sdk-cli)"},
                    {"cookie", "session=" + person}},
                   R"({"model":"m","stream":true})"));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n" + kStream)) << reply;

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.body, R"({"model":"m","stream":true})");
  for (const auto& [name, value] : request.headers) EXPECT_EQ(value.find(person), std::string::npos) << name << ": " << value;
  EXPECT_EQ(request.header("x-api-key"), kQuarroKey);
  EXPECT_EQ(request.header("authorization"), std::nullopt);
  EXPECT_EQ(request.header("x-person-key"), std::nullopt);
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(request.header("anthropic-beta"), "fine-grained-tool-streaming-2025-05-14,claude-code-20250219");
  EXPECT_EQ(request.header("user-agent"), "claude-cli/2.0.0 (external, sdk-cli)");

  const auto served = forwarder->take_served();
  ASSERT_EQ(served.size(), 1u);
  const auto& usage = served.at("claude-served");
  EXPECT_EQ(usage.input_tokens, 40u);
  EXPECT_EQ(usage.output_tokens, 9u);
  EXPECT_EQ(usage.cache_read_tokens, 5u);
  EXPECT_EQ(usage.calls, 1u);
  EXPECT_TRUE(forwarder->take_served().empty());
}

// A whole reply is counted once it is in; token counts, refusals of the endpoint and calls that never
// reached it count nothing, and the endpoint's refusal comes back as it was sent.
TEST(ModelForwarder, CountsWholeRepliesAndNothingElse) {
  FakeProvider fake;
  auto forwarder = forwarder_to(fake.url());
  const std::string whole = json{{"id", "msg_2"}, {"model", "claude-whole"}, {"usage", {{"input_tokens", 3}, {"output_tokens", 4}}}}.dump();
  fake.push_reply("/v1/messages", FakeReply::json(200, whole));
  fake.push_reply("/v1/messages/count_tokens", FakeReply::json(200, R"({"input_tokens":99})"));
  FakeReply limited = FakeReply::json(429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})");
  limited.headers = {{"retry-after", "7"}, {"set-cookie", "x=1"}};
  fake.push_reply("/v1/messages", limited);

  const auto post = [&](const std::string& path) { return call_through(*forwarder, request_text(token_path(*forwarder) + path, {}, "{}")); };
  EXPECT_TRUE(post("/v1/messages").ends_with(whole));
  EXPECT_TRUE(post("/v1/messages/count_tokens").ends_with(R"({"input_tokens":99})"));
  const std::string refused = post("/v1/messages");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 429 ")) << refused;
  EXPECT_NE(refused.find("retry-after: 7\r\n"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("set-cookie"), std::string::npos) << refused;

  const auto served = forwarder->take_served();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served.at("claude-whole").input_tokens, 3u);
  EXPECT_EQ(served.at("claude-whole").output_tokens, 4u);
}

// What the forwarder refuses never reaches the endpoint: a call without the session's token, a path
// or method other than a model call's, a head or body over its bounds, a body of no stated length.
TEST(ModelForwarder, RefusesWhatIsNotTheSessionsModelCall) {
  FakeProvider fake;
  ForwarderLimits limits;
  limits.head_bytes = 4096;
  limits.body_bytes = 1024;
  auto forwarder = forwarder_to(fake.url(), limits);
  const std::string token = token_path(*forwarder);
  std::string wrong_token = token;
  wrong_token.back() = wrong_token.back() == 'a' ? 'b' : 'a';
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  };
  const std::vector<Case> cases{
      {"no token", request_text("/v1/messages", {}, "{}"), "401"},
      {"another token", request_text(wrong_token + "/v1/messages", {}, "{}"), "401"},
      {"the token as a key", request_text("/v1/messages", {{"x-api-key", forwarder->token()}}, "{}"), "401"},
      {"another path", request_text(token + "/v1/files", {}, "{}"), "404"},
      {"a path that climbs", request_text(token + "/../v1/messages", {}, "{}"), "404"},
      {"GET", request_text(token + "/v1/messages", {}, "", "GET"), "405"},
      {"a head too large", request_text(token + "/v1/messages", {{"x-filler", std::string(5000, 'a')}}, "{}"), "431"},
      {"a body too large", request_text(token + "/v1/messages", {}, std::string(2000, ' ')), "413"},
      {"no length", "POST " + token + "/v1/messages HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "411"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = call_through(*forwarder, c.request);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status + " ")) << reply;
  }
  EXPECT_TRUE(fake.requests().empty());

  // An endpoint that cannot be reached: the program hears why, in the protocol's error shape.
  auto nowhere = forwarder_to("http://127.0.0.1:1");
  const std::string reply = call_through(*nowhere, request_text(token_path(*nowhere) + "/v1/messages", {}, "{}"));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 502 ")) << reply;
  EXPECT_NE(reply.find("\"api_error\""), std::string::npos) << reply;
}

// Stopping the forwarder ends a call the endpoint holds open in silence, at once: the endpoint's
// connection is let go, the program's connection closes, and what the reply had reported is counted.
TEST(ModelForwarder, StopEndsACallUnderWayAndKeepsWhatItServed) {
  FakeProvider fake;
  FakeReply stalled = FakeReply::sse(kStream).stalled_before("content_block_delta");
  fake.push_reply("/v1/messages", stalled);
  auto forwarder = forwarder_to(fake.url());
  auto fd = connect_to(*forwarder);
  send_text(fd.fd, request_text(token_path(*forwarder) + "/v1/messages", {}, "{}"));
  std::string seen;
  char buffer[4096];
  while (seen.find("message_start") == std::string::npos) {
    pollfd wait{fd.fd, POLLIN, 0};
    ASSERT_GT(::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())), 0);
    const auto got = ::recv(fd.fd, buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0);
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  forwarder->stop();
  EXPECT_TRUE(fake.wait_no_client_connections(kHangGuard));
  read_to_end(fd.fd);
  pollfd closed{fd.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&closed, 1, 0), 1);
  EXPECT_EQ(::recv(fd.fd, buffer, sizeof buffer, MSG_DONTWAIT), 0);
  const auto served = forwarder->take_served();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served.at("claude-served").input_tokens, 40u);
  EXPECT_EQ(served.at("claude-served").calls, 1u);
}

}  // namespace
}  // namespace quarro::gateway
