// Gateway errors: status mapping, display texts and the sentences for people.
#include <gtest/gtest.h>

#include "gateway/gateway_error.h"
#include "gateway/http_client.h"

namespace quarro::gateway {
namespace {

// Runs each status through error_for_status with the body "B", then checks the kind, the technical
// text and the sentence shown to people. The body reaches the technical text for most statuses but
// not the sentences.
TEST(GatewayErrors, StatusTable) {
  struct Case {
    std::uint16_t status;
    GatewayError::Kind kind;
    const char* text;
    const char* explanation;
  };
  // The cases hold raw pointers into this string, so it has to be declared before them and outlive
  // the loop.
  const std::string rejected = "That key was rejected. Check it was copied whole, and that it is a key for this provider.";
  // 401 and 403 share one sentence although 403 keeps the general Api kind. 429 drops the body
  // from its text. Statuses of 500 and up blame the provider's end, and the rest, even a redirect
  // such as 302, fall back to the refusal with its code.
  const std::vector<Case> cases{
      {401, GatewayError::Kind::Auth, "Authentication failed: B", rejected.c_str()},
      {403, GatewayError::Kind::Api, "API error: 403 B", rejected.c_str()},
      {404, GatewayError::Kind::Api, "API error: 404 B",
       "The provider has no model at that address. Most of them want the address to end in /v1."},
      {429, GatewayError::Kind::RateLimited, "Rate limited — try again later",
       "Too many requests for now. Waiting a moment and sending again usually clears it."},
      {400, GatewayError::Kind::Api, "API error: 400 B", "The provider refused the request (code 400)."},
      {499, GatewayError::Kind::Api, "API error: 499 B", "The provider refused the request (code 499)."},
      {302, GatewayError::Kind::Api, "API error: 302 B", "The provider refused the request (code 302)."},
      {500, GatewayError::Kind::Api, "API error: 500 B",
       "The provider is having trouble at their end (code 500). This is usually temporary."},
      {503, GatewayError::Kind::Api, "API error: 503 B",
       "The provider is having trouble at their end (code 503). This is usually temporary."},
  };
  for (const auto& c : cases) {
    const GatewayError e = error_for_status(c.status, "B");
    EXPECT_EQ(e.kind, c.kind) << c.status;
    EXPECT_EQ(gateway_error_text(e), c.text) << c.status;
    EXPECT_EQ(explain_gateway_error(e), c.explanation) << c.status;
  }
  // An Api error built by hand with code 429 must read like a RateLimited one, so the sentence
  // depends on the code as well as the kind.
  EXPECT_EQ(explain_gateway_error(GatewayError::api(429, "x")), explain_gateway_error(GatewayError::rate_limited()));
}

// An error of the other kind shows its own message unchanged in both forms. The http and
// serialization kinds put the detail in the technical text and leave it out of the sentence for
// people.
TEST(GatewayErrors, OtherTexts) {
  const auto other = GatewayError::other("No provider found for model: m");
  EXPECT_EQ(gateway_error_text(other), "No provider found for model: m");
  EXPECT_EQ(explain_gateway_error(other), "No provider found for model: m");
  EXPECT_EQ(gateway_error_text(GatewayError::http("refused")), "HTTP request failed: refused");
  EXPECT_EQ(explain_gateway_error(GatewayError::http("refused")),
            "Could not reach the provider. Check the connection, or the address if this is one you added yourself.");
  EXPECT_EQ(gateway_error_text(GatewayError::serialization("bad")), "Serialization error: bad");
  EXPECT_EQ(explain_gateway_error(GatewayError::serialization("bad")),
            "The provider replied with something quarro could not read.");
}

// The provider's own words, from the reply shapes providers send, made one bounded line of text.
TEST(GatewayErrors, ProviderReasonFromTheReplyBody) {
  // An empty reason means that the error offers nothing worth quoting.
  struct Case {
    const char* name;
    GatewayError error;
    std::string reason;
  };
  // Long enough to pass the kReasonChars limit, yet far shorter than the 20000-byte body that is
  // turned down outright.
  const std::string long_word(400, 'x');
  // A message is looked for in the JSON shapes first listed here; JSON without one, and JSON that
  // does not parse, give nothing instead of being quoted raw. Plain text is trimmed and its runs
  // of breaks, tabs and controls become single spaces. The cut counts characters, not bytes:
  // kReasonChars - 1 letters plus one ellipsis, which alone takes three bytes in UTF-8.
  const std::vector<Case> cases{
      {"OpenAI shape", GatewayError::api(404, R"({"error":{"message":"The model `fake-coder` does not exist","type":"invalid_request_error"}})"),
       "The model `fake-coder` does not exist"},
      {"Anthropic shape", GatewayError::api(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"maximum context length is 8192 tokens"}})"),
       "maximum context length is 8192 tokens"},
      {"error as a string", GatewayError::api(403, R"({"error":"Project does not have access to model"})"), "Project does not have access to model"},
      {"top-level message", GatewayError::auth(R"({"message":"Invalid token"})"), "Invalid token"},
      {"detail", GatewayError::api(422, R"({"detail":"Field required"})"), "Field required"},
      {"plain text", GatewayError::api(400, "  model not loaded\n"), "model not loaded"},
      {"lines and controls become one line", GatewayError::api(400, "first\r\n\n\tsecond\a third"), "first second third"},
      {"bidirectional controls dropped", GatewayError::api(400, "a\u202Eb"), "ab"},
      {"bytes that are not UTF-8", GatewayError::api(400, "bad \xff byte"), "bad \uFFFD byte"},
      {"too long: cut with an ellipsis", GatewayError::api(400, long_word), std::string(kReasonChars - 1, 'x') + "…"},
      {"an HTML page is no reason", GatewayError::api(502, "<html><body>Bad gateway</body></html>"), ""},
      {"JSON without a message", GatewayError::api(400, R"({"error":{"code":7}})"), ""},
      {"broken JSON", GatewayError::api(400, R"({"error":)"), ""},
      {"an empty body", GatewayError::api(404, ""), ""},
      {"a body too large to be a message", GatewayError::api(400, std::string(20000, 'y')), ""},
      {"not a reply body", GatewayError::http("connection refused"), ""},
      {"a spent quota says so", GatewayError::rate_limited(R"({"error":{"message":"You exceeded your current quota, please check your plan and billing details.","type":"insufficient_quota"}})"),
       "You exceeded your current quota, please check your plan and billing details."},
  };
  for (const auto& c : cases) EXPECT_EQ(provider_reason(c.error), c.reason) << c.name;
}

// The fixed sentence leads, the provider's quoted reason follows when there is one, and the
// requested wait closes the text.
TEST(GatewayErrors, TheSentenceComesFirstThenTheProvidersReason) {
  struct Case {
    GatewayError error;
    // Without a key, a 401 or 403 cannot mean that the key was wrong, so the sentence says that
    // none was sent. Other errors, such as the 404 below, read the same either way.
    bool key_sent;
    std::string text;
  };
  // Waits are worded in growing units and rounded up, so nobody is told to return too early: 3600
  // seconds still reads as 60 minutes, while 7201 seconds is just over two hours and becomes 3
  // hours. One second takes the singular, and a wait of 0 adds no sentence.
  const std::vector<Case> cases{
      {GatewayError::api(404, R"({"error":{"message":"The model `fake-coder` does not exist"}})"), true,
       "The provider has no model at that address. Most of them want the address to end in /v1. The provider said: "
       "“The model `fake-coder` does not exist”"},
      {GatewayError::api(400, R"({"error":{"message":"maximum context length is 8192 tokens"}})"), true,
       "The provider refused the request (code 400). The provider said: “maximum context length is 8192 tokens”"},
      {GatewayError::api(403, R"({"error":"Project does not have access to model"})"), false,
       "The provider asked for a key, and this connection sends none. The provider said: “Project does not have access to model”"},
      {GatewayError::auth(""), false, "The provider asked for a key, and this connection sends none."},
      {GatewayError::auth("bad key"), true,
       "That key was rejected. Check it was copied whole, and that it is a key for this provider. The provider said: “bad key”"},
      {GatewayError::api(404, ""), false,
       "The provider has no model at that address. Most of them want the address to end in /v1."},
      {GatewayError::http("refused"), false,
       "Could not reach the provider. Check the connection, or the address if this is one you added yourself."},
      {error_for_status(429, R"({"error":{"message":"You exceeded your current quota, please check your plan and billing details."}})", 30),
       true,
       "Too many requests for now. Waiting a moment and sending again usually clears it. The provider said: “You exceeded "
       "your current quota, please check your plan and billing details.” The provider asks to wait 30 seconds before "
       "sending again."},
      {GatewayError::rate_limited("", 1), true,
       "Too many requests for now. Waiting a moment and sending again usually clears it. The provider asks to wait 1 "
       "second before sending again."},
      {GatewayError::rate_limited("", 3600), true,
       "Too many requests for now. Waiting a moment and sending again usually clears it. The provider asks to wait 60 "
       "minutes before sending again."},
      {GatewayError::rate_limited("", 7201), true,
       "Too many requests for now. Waiting a moment and sending again usually clears it. The provider asks to wait 3 "
       "hours before sending again."},
      {GatewayError::rate_limited("", 0), true,
       "Too many requests for now. Waiting a moment and sending again usually clears it."},
  };
  for (const auto& c : cases) EXPECT_EQ(explain_for_person(c.error, c.key_sent), c.text) << c.error.text;
}

// The header may hold whole seconds or an HTTP date, and the clock is passed in so that the date
// cases give the same answer on any day.
TEST(GatewayErrors, RetryAfterInSecondsOrAsADate) {
  using std::chrono::seconds;
  const auto now = std::chrono::system_clock::from_time_t(1445412480 - 90);  // 90 s before 21 Oct 2015 07:28:00 UTC
  // A number too large for 64 bits is capped at 366 days, or 31,622,400 seconds, instead of
  // overflowing or being refused. A date already past gives 0, which differs from nullopt: that
  // stands for a value that could not be read, including a valid date with text after it.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
      {"30", 30},
      {" 120 ", 120},
      {"0", 0},
      {"99999999999999999999999", 366ULL * 24 * 3600},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 90},
      {"Tue, 20 Oct 2015 07:28:00 GMT", 0},
      {"Wed, 21 Foo 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT and more", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, wait] : cases) EXPECT_EQ(retry_after_seconds(value, now), wait) << value;
}

// A streamed request answered with something that is neither a stream nor a reply: what came back
// and how it begins, in a sentence.
TEST(GatewayErrors, WhatCameBackInsteadOfAReply) {
  // A body of nothing but whitespace counts as empty. For HTML the visible text is gathered, title
  // included, with entities decoded and the contents of style and script skipped; the '<b>' inside
  // the script must not confuse the tag reader. A page left with no text gets its own sentence.
  // The quoted beginning is held to 100 characters: 99 letters and the ellipsis.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "The provider ended the reply without sending anything."},
      {" \n ", "The provider ended the reply without sending anything."},
      {"<!DOCTYPE html><html><head><title>Airport Wi-Fi</title><style>p{color:red}</style><script>var x = '<b>';</script>"
       "</head><body><h1>Sign in &amp; surf</h1></body></html>",
       "The provider sent back an HTML page instead of a reply. It begins: “Airport Wi-Fi Sign in & surf”"},
      {"<html><body><script>go()</script></body></html>",
       "The provider sent back an HTML page with no text instead of a reply."},
      {R"({"error":{"message":"Your credit balance is too low"}})",
       "The provider sent back an error instead of a reply: “Your credit balance is too low”"},
      {R"({"status":"ok","items":[1,2,3]})", "The provider sent back JSON that is not a reply. It begins: “{\"status\":\"ok\",\"items\":[1,2,3]}”"},
      {"upstream connect error or disconnect/reset before headers",
       "The provider sent back plain text instead of a reply. It begins: “upstream connect error or disconnect/reset before headers”"},
      {std::string(300, 'w'),
       "The provider sent back plain text instead of a reply. It begins: “" + std::string(99, 'w') + "…”"},
  };
  for (const auto& [body, text] : cases) EXPECT_EQ(unexpected_reply_text(body), text) << body;
}

// Header values must not be able to break the request apart, and neither an error message nor a
// shown address may give away a secret.
TEST(HttpChecks, HeadersAndUrls) {
  // A tab is the one control character shown here to be allowed inside a value.
  EXPECT_TRUE(check_headers({{"x-api-key", "k\tey"}}).has_value());
  // The explicit length 3 keeps the NUL in the string; without it the literal would end at "a" and
  // the case would test nothing.
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3), std::string("a\x7f")}) {
    auto result = check_headers({{"x-api-key", bad + "SECRET"}});
    ASSERT_FALSE(result.has_value());
    // The refusal may name the problem but must not quote the value, since header values carry
    // keys.
    EXPECT_EQ(result.error().find("SECRET"), std::string::npos);
  }
  // A header name is held to stricter rules than a value: a space, or no name at all, is refused.
  EXPECT_FALSE(check_headers({{"bad name", "v"}}).has_value());
  EXPECT_FALSE(check_headers({{"", "v"}}).has_value());

  // User info, query and fragment can all hold credentials and are cut, while the port and path
  // stay.
  EXPECT_EQ(redact_url("https://user:pw@host:8080/v1/models?key=SECRET#frag"), "https://host:8080/v1/models");
  // The query has to be found even when no path comes before it.
  EXPECT_EQ(redact_url("http://host?x=1"), "http://host");
  EXPECT_EQ(redact_url("http://host/a"), "http://host/a");
}

}  // namespace
}  // namespace quarro::gateway
