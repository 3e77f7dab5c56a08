/*
 * Turns a failed provider call into text, at two levels: a technical line that may carry the raw
 * reply body, and sentences for a person. A status and body become a GatewayError first;
 * explain_for_person then joins the general explanation, the provider's own words and the
 * requested wait. The provider's words are taken from JSON or plain text and squeezed into one
 * bounded line. A reply that arrived but was not a stream takes a separate path, which shares the
 * same text cleaning. The functions keep no state between calls.
 */
#include "gateway/gateway_error.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include "base/text.h"

namespace quarro::gateway {

GatewayError error_for_status(std::uint16_t status, std::string body, std::optional<std::uint64_t> retry_after_s) {
  if (status == 401) return GatewayError::auth(std::move(body));
  // The body is kept for its reason: "slow down" and "your quota is spent" ask for different things.
  if (status == 429) return GatewayError::rate_limited(std::move(body), retry_after_s);
  // A 403 stays an Api error with its status, which is why is_key_refusal has to look at both
  // kinds. The wait is dropped for statuses other than 429.
  return GatewayError::api(status, std::move(body));
}

std::optional<std::uint64_t> retry_after_seconds(std::string_view value, std::chrono::system_clock::time_point now) {
  value = trim_unicode(value);
  if (value.empty()) return std::nullopt;
  if (std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
    // Past a year the figure says nothing more than "a long time".
    constexpr std::uint64_t kLongest = 366ULL * 24 * 3600;
    // The limit is checked after each digit, so the value is at most 31,622,400 before the next
    // multiplication and a header of any length cannot overflow.
    std::uint64_t seconds = 0;
    for (char c : value) {
      seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
      if (seconds > kLongest) return kLongest;
    }
    return seconds;
  }
  // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string text(value);
  std::tm when{};
  char month[4] = {};
  int consumed = 0;
  // Six conversions count: the skipped weekday and %n do not. If "GMT" is missing, consumed stays
  // 0, and if text follows it, consumed falls short of the length; both are refused by the size
  // comparison.
  if (std::sscanf(text.c_str(), "%*3s, %2d %3s %4d %2d:%2d:%2d GMT%n", &when.tm_mday, month, &when.tm_year,
                  &when.tm_hour, &when.tm_min, &when.tm_sec, &consumed) != 6 ||
      static_cast<std::size_t>(consumed) != text.size())
    return std::nullopt;
  const auto found = std::ranges::find(kMonths, std::string_view(month));
  if (found == std::end(kMonths)) return std::nullopt;
  when.tm_mon = static_cast<int>(found - std::begin(kMonths));
  // std::tm counts years from 1900, so 1994 becomes 94.
  when.tm_year -= 1900;
  // Reads the fields as UTC, as the header's GMT requires; mktime would shift them by the local
  // time zone.
  const std::time_t at = timegm(&when);
  if (at == -1) return std::nullopt;
  const auto wait = std::chrono::system_clock::from_time_t(at) - now;
  if (wait <= std::chrono::seconds::zero()) return 0;
  // Rounded up, so 1.2 seconds left gives 2 and a caller does not retry just before the time
  // named.
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(wait).count());
}

std::string gateway_error_text(const GatewayError& error) {
  using K = GatewayError::Kind;
  switch (error.kind) {
    case K::Http: return fmt::format("HTTP request failed: {}", error.text);
    case K::Api: return fmt::format("API error: {} {}", error.status, error.text);
    case K::Auth: return fmt::format("Authentication failed: {}", error.text);
    case K::RateLimited: return "Rate limited — try again later";
    case K::Serialization: return fmt::format("Serialization error: {}", error.text);
    case K::Other: return error.text;
  }
  return error.text;
}

// An Auth error holds status 0, so its kind must be tested apart from the status.
bool is_key_refusal(const GatewayError& error) {
  return error.kind == GatewayError::Kind::Auth ||
         (error.kind == GatewayError::Kind::Api && (error.status == 401 || error.status == 403));
}

std::string explain_gateway_error(const GatewayError& error) {
  using K = GatewayError::Kind;
  const std::string rejected =
      "That key was rejected. Check it was copied whole, and that it is a key for this provider.";
  const std::string too_many = "Too many requests for now. Waiting a moment and sending again usually clears it.";
  switch (error.kind) {
    case K::Http:
      return "Could not reach the provider. Check the connection, or the address if this is one you added yourself.";
    case K::Auth: return rejected;
    case K::RateLimited: return too_many;
    case K::Serialization: return "The provider replied with something quarro could not read.";
    case K::Other: return error.text;
    case K::Api: break;
  }
  if (error.status == 401 || error.status == 403) return rejected;
  if (error.status == 404) return "The provider has no model at that address. Most of them want the address to end in /v1.";
  if (error.status == 429) return too_many;
  // Statuses below 400 also land here, so an unfollowed redirect reads as a refusal with its code.
  if (error.status <= 499) return fmt::format("The provider refused the request (code {}).", error.status);
  return fmt::format("The provider is having trouble at their end (code {}). This is usually temporary.", error.status);
}

namespace {

// Bodies larger than this are not read for a reason: an error reply that size is not a message.
constexpr std::size_t kReasonBodyLimit = 16 * 1024;

// The message an error reply's JSON carries, in the shapes providers use.
std::string json_message(const nlohmann::json& body) {
  // Tried in order: "error" as a string, "error.message", then top-level "message" and "detail".
  // An error object without a string message falls through to the last two; an array gives an
  // empty text.
  if (!body.is_object()) return {};
  if (auto error = body.find("error"); error != body.end()) {
    if (error->is_string()) return error->get<std::string>();
    if (error->is_object())
      if (auto message = error->find("message"); message != error->end() && message->is_string())
        return message->get<std::string>();
  }
  for (const char* key : {"message", "detail"})
    if (auto found = body.find(key); found != body.end() && found->is_string()) return found->get<std::string>();
  return {};
}

// One line: runs of whitespace become one space and invisible characters go; cut with "…" past the limit.
std::string one_line(std::string_view text, std::size_t limit = kReasonChars) {
  std::string line;
  // A space is only remembered here and written before the next visible character, so leading and
  // trailing whitespace vanish: "  a \n b " becomes "a b". Bytes that do not decode come out as
  // U+FFFD.
  bool space = false;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char c = decode_utf8_char(text.substr(at));
    at += c.size;
    if (c.c && is_unicode_whitespace(*c.c)) {
      space = !line.empty();
      continue;
    }
    if (c.c && is_invisible_character(*c.c)) continue;
    if (space) line += ' ';
    space = false;
    append_utf8(line, c.c.value_or(U'\uFFFD'));
  }
  if (count_chars(line) <= limit) return line;
  // One character is kept back for the ellipsis: with a limit of 240, at most 239 remain before
  // it. Trimming avoids a space in front of it.
  std::string cut(trim_end_unicode(cut_chars(line, limit - 1)));
  return cut + "…";
}

// How much of an unexpected reply is looked at for its first words, and how many are shown.
constexpr std::size_t kFirstWordsBytes = 64 * 1024;
constexpr std::size_t kFirstWordsChars = 100;

// The text a reader sees of an HTML page: tags, scripts and styles gone, the common entities read.
std::string page_text(std::string_view html) {
  // Used only to find tag names in either case; the positions must match those in html, from which
  // the visible text is copied.
  const std::string lower = ascii_lower(html);
  std::string text;
  for (std::size_t at = 0; at < html.size();) {
    if (html[at] != '<') {
      text += html[at++];
      continue;
    }
    const std::size_t close = html.find('>', at);
    // A tag that never closes, as when the page was cut short, ends the text there.
    if (close == std::string_view::npos) break;
    const std::string_view tag = std::string_view(lower).substr(at + 1, close - at - 1);
    at = close + 1;
    for (std::string_view hidden : {"script", "style"}) {
      if (!tag.starts_with(hidden)) continue;
      const std::size_t end = lower.find(fmt::format("</{}", hidden), at);
      // Stops at the "<" of the closing tag, which the next round removes like an ordinary tag.
      // Without a closing tag the rest of the page is skipped.
      at = end == std::string::npos ? html.size() : end;
    }
    // A tag leaves a space so that words in neighbouring elements do not run together; one_line
    // later folds the runs.
    text += ' ';
  }
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "}};
  std::string read;
  // Entities are read after the tags are gone, so "&lt;b&gt;" survives as visible "<b>". It is a
  // single pass: "&amp;lt;" becomes "&lt;" and is not read again.
  for (std::size_t at = 0; at < text.size();) {
    bool replaced = false;
    if (text[at] == '&') {
      for (const auto& [entity, character] : kEntities) {
        if (std::string_view(text).substr(at).starts_with(entity)) {
          read += character;
          at += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) read += text[at++];
  }
  return read;
}

}  // namespace

std::string provider_reason(const GatewayError& error) {
  using K = GatewayError::Kind;
  // In the other kinds the text is not a reply body, so it must not be quoted as the provider's
  // words.
  if ((error.kind != K::Api && error.kind != K::Auth && error.kind != K::RateLimited) ||
      error.text.size() > kReasonBodyLimit)
    return {};
  std::string_view body = trim_unicode(error.text);
  if (body.empty()) return {};
  std::string reason;
  if (body.front() == '{' || body.front() == '[') {
    // Parsing without exceptions: broken or cut-off JSON gives a discarded value, and then no
    // reason rather than raw fragments.
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return {};
    reason = json_message(parsed);
  } else if (body.front() != '<') {  // an HTML page is a proxy's, not the provider's words
    reason = std::string(body);
  }
  return one_line(reason);
}

std::string explain_for_person(const GatewayError& error, bool key_sent) {
  // A refusal when no key was sent cannot mean a wrong key, so the sentence asks for one instead.
  std::string sentence = !key_sent && is_key_refusal(error) ? "The provider asked for a key, and this connection sends none."
                                               : explain_gateway_error(error);
  const std::string reason = provider_reason(error);
  if (!reason.empty()) sentence = fmt::format("{} The provider said: “{}”", sentence, reason);
  if (error.kind == GatewayError::Kind::RateLimited && error.retry_after_s.value_or(0) > 0) {
    const std::uint64_t s = *error.retry_after_s;
    // Minutes and hours are rounded up so the wait is not understated: 119 stays "119 seconds",
    // 121 becomes (121 + 59) / 60 = "3 minutes", and 7201 becomes "3 hours".
    const std::string wait = s == 1     ? std::string("1 second")
                             : s < 120  ? fmt::format("{} seconds", s)
                             : s < 7200 ? fmt::format("{} minutes", (s + 59) / 60)
                                        : fmt::format("{} hours", (s + 3599) / 3600);
    sentence += fmt::format(" The provider asks to wait {} before sending again.", wait);
  }
  return sentence;
}

// The first visible character picks the wording: a brace or bracket for JSON, "<" for HTML,
// anything else for plain text.
std::string unexpected_reply_text(std::string_view body) {
  const std::string_view text = trim_unicode(body.substr(0, kFirstWordsBytes));
  if (text.empty()) return "The provider ended the reply without sending anything.";
  if (text.front() == '{' || text.front() == '[') {
    // Status 200 is there only to build an Api error, a kind provider_reason accepts. The size is
    // checked first so that a large body is not copied just to be turned down.
    if (std::string reason = body.size() <= kReasonBodyLimit ? provider_reason(GatewayError::api(200, std::string(body))) : "";
        !reason.empty())
      return fmt::format("The provider sent back an error instead of a reply: “{}”", reason);
    return fmt::format("The provider sent back JSON that is not a reply. It begins: “{}”", one_line(text, kFirstWordsChars));
  }
  if (text.front() == '<') {
    // A page made up only of tags, scripts or styles leaves no words, hence the separate sentence
    // below.
    const std::string words = one_line(page_text(text), kFirstWordsChars);
    if (words.empty()) return "The provider sent back an HTML page with no text instead of a reply.";
    return fmt::format("The provider sent back an HTML page instead of a reply. It begins: “{}”", words);
  }
  return fmt::format("The provider sent back plain text instead of a reply. It begins: “{}”", one_line(text, kFirstWordsChars));
}

}  // namespace quarro::gateway
