/*
 * Fetches a web page and returns it as plain text cut to a length limit. WebFetchTool::call checks
 * the URL, then sends one request per hop and follows redirects itself, so that each hop can be
 * judged twice: redirect_guard looks at the host as written, and the request's address check looks
 * at the address being connected. The first request is held only to the link-local rule, later
 * ones to the wider special-purpose ranges. The last reply is tested for status, size and type
 * before html_to_text runs its passes, whose order matters and which share one Conversion for the
 * stop signal and the work count.
 */
#include "tools/web_fetch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include <fmt/format.h>

#include "base/text.h"
#include "gateway/http_client.h"
#include "guard/paths.h"

namespace quarro::tools {
namespace {

using nlohmann::json;

constexpr auto kFetchLimit = std::chrono::seconds(30);
// How far into the body the search for HTML markers is meant to look when the declared type does
// not say HTML.
constexpr std::size_t kHtmlProbeBytes = 512;
constexpr std::string_view kAccept = "text/html,text/plain;q=0.9,*/*;q=0.5";

constexpr std::string_view kLinkLocalText =
    "That address is the link-local range, which on this machine reaches the cloud metadata service and effectively "
    "nothing else. Quarro does not fetch it \u2014 it is the standard way to turn an agent into a credential reader, "
    "and no legitimate request lands there.";

// These are removed with their content, because stripping the tags alone would leave script and
// style source in the text.
constexpr std::array<std::string_view, 5> kRemovedElements = {"script", "style", "noscript", "svg", "head"};
constexpr std::array<std::string_view, 15> kBlockEnds = {"</p>",  "</div>", "</section>", "</article>", "</li>",
                                                         "</tr>", "</h1>",  "</h2>",      "</h3>",      "</h4>",
                                                         "</h5>", "</h6>",  "<br>",       "<br/>",      "<br />"};
// Every name ends in ';', so none is the beginning of another and the order does not affect the
// result.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kNamedReferences = {{
    {"&nbsp;", " "},
    {"&amp;", "&"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&#39;", "'"},
    {"&apos;", "'"},
    {"&mdash;", "\u2014"},
    {"&ndash;", "\u2013"},
    {"&hellip;", "\u2026"},
    {"&rsquo;", "\u2019"},
    {"&lsquo;", "\u2018"},
    {"&ldquo;", "\u201C"},
    {"&rdquo;", "\u201D"},
}};

bool in_v4(std::uint32_t address, std::uint32_t network, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (address & mask) == (network & mask);
}

// Each byte is widened before the shift; otherwise it would be promoted to a signed int, which 24
// places can overflow.
constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

std::uint32_t v4_of(const in_addr& address) { return ntohl(address.s_addr); }

bool link_local_v4(std::uint32_t address) { return in_v4(address, v4(169, 254, 0, 0), 16); }

// The IPv4 part of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
std::optional<std::uint32_t> mapped_v4(const in6_addr& address) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(address.s6_addr, kPrefix, 12) != 0) return std::nullopt;
  return v4(address.s6_addr[12], address.s6_addr[13], address.s6_addr[14], address.s6_addr[15]);
}

bool link_local_v6(const in6_addr& address) {
  // A mapped address reaches the IPv4 network, so it is judged by the IPv4 rule; the prefix test
  // below would miss it.
  if (auto inner = mapped_v4(address)) return link_local_v4(*inner);
  // This is fe80::/10: the first byte is fixed and only the top two bits of the second count, so
  // fe80 to febf match and fec0 does not.
  return address.s6_addr[0] == 0xfe && (address.s6_addr[1] & 0xc0) == 0x80;
}

// The IANA IPv4 special-purpose registry, with multicast: no public page is served from these, and
// several lead to the person's own machines (carrier-grade NAT and mesh VPNs use 100.64/10).
struct V4Range {
  std::uint32_t network;
  int bits;
};
constexpr V4Range kSpecialV4[] = {
    {v4(0, 0, 0, 0), 8},       {v4(10, 0, 0, 0), 8},      {v4(100, 64, 0, 0), 10},   {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12},   {v4(192, 0, 0, 0), 24},    {v4(192, 0, 2, 0), 24},
    {v4(192, 31, 196, 0), 24}, {v4(192, 52, 193, 0), 24}, {v4(192, 88, 99, 0), 24},  {v4(192, 168, 0, 0), 16},
    {v4(192, 175, 48, 0), 24}, {v4(198, 18, 0, 0), 15},   {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
    {v4(224, 0, 0, 0), 4},     {v4(240, 0, 0, 0), 4},  // reserved, 255.255.255.255 included
};

bool special_v4(std::uint32_t address) {
  return std::any_of(std::begin(kSpecialV4), std::end(kSpecialV4),
                     [&](const V4Range& range) { return in_v4(address, range.network, range.bits); });
}

// Compares byte by byte, taking network bytes beyond the list as zero. For {0x20, 0x01} and 23
// bits, two whole bytes are compared, then seven bits remain and the mask is 0xfe, so a third byte
// of 0x00 or 0x01 matches and 0x02 does not. The bit count must not exceed 128.
bool in_v6(const in6_addr& address, std::initializer_list<std::uint8_t> network, int bits) {
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t given = i < network.size() ? network.begin()[i] : 0;
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((address.s6_addr[i] & mask) != (given & mask)) return false;
  }
  return true;
}

std::uint32_t v4_at(const in6_addr& address, int at) {
  const auto* b = address.s6_addr + at;
  return v4(b[0], b[1], b[2], b[3]);
}

// Only global unicast (2000::/3) holds public pages, less the registry's special ranges inside it;
// forms that carry an IPv4 address (mapped, NAT64, 6to4) are judged by that address. Outside it lie
// the unspecified and loopback addresses, 64:ff9b:1::/48, 100::/64, unique-local, link-local,
// site-local and multicast.
bool special_v6(const in6_addr& address) {
  // The mapped and NAT64 forms lie outside 2000::/3, so they have to be judged before the test for
  // that range, which would refuse them whatever IPv4 address they carry.
  if (auto inner = mapped_v4(address)) return special_v4(*inner);
  if (in_v6(address, {0x00, 0x64, 0xff, 0x9b}, 96)) return special_v4(v4_at(address, 12));
  // 6to4 carries its IPv4 address right after the 16-bit prefix, in bytes 2 to 5; NAT64 above has
  // it in the last four bytes.
  if (in_v6(address, {0x20, 0x02}, 16)) return special_v4(v4_at(address, 2));
  // The mask keeps the top three bits, so only a first byte from 0x20 to 0x3f goes on to the
  // checks below.
  if ((address.s6_addr[0] & 0xe0) != 0x20) return true;
  return in_v6(address, {0x20, 0x01}, 23) || in_v6(address, {0x20, 0x01, 0x0d, 0xb8}, 32) ||
         in_v6(address, {0x26, 0x20, 0x00, 0x4f, 0x80, 0x00}, 48) || in_v6(address, {0x3f, 0xff}, 20);
}

std::optional<std::uint32_t> parse_v4(std::string_view host) {
  // Fifteen characters is the longest dotted form, four groups of three digits and three dots.
  if (host.size() > 15) return std::nullopt;
  in_addr address{};
  // inet_pton takes only the full dotted form. Shortened or purely numeric spellings give nullopt
  // here and are left to the check on the connected address.
  if (::inet_pton(AF_INET, std::string(host).c_str(), &address) != 1) return std::nullopt;
  return v4_of(address);
}

std::optional<in6_addr> parse_v6(std::string_view host) {
  in6_addr address{};
  if (::inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) return std::nullopt;
  return address;
}

// Judges literal addresses only. A host name answers false, since its address is not known before
// the connection.
bool link_local_host(std::string_view host) {
  if (auto address = parse_v4(host)) return link_local_v4(*address);
  if (auto address = parse_v6(host)) return link_local_v6(*address);
  return false;
}

bool link_local_socket(const sockaddr& address) {
  if (address.sa_family == AF_INET) return link_local_v4(v4_of(reinterpret_cast<const sockaddr_in&>(address).sin_addr));
  if (address.sa_family == AF_INET6) return link_local_v6(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  // Unlike special_socket, which refuses unknown address families, this lets them pass: the first
  // request is barred from the link-local range and nothing else.
  return false;
}

bool special_socket(const sockaddr& address) {
  if (address.sa_family == AF_INET) return special_v4(v4_of(reinterpret_cast<const sockaddr_in&>(address).sin_addr));
  if (address.sa_family == AF_INET6) return special_v6(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  return true;  // not an internet address at all
}

// The casts matter because isspace is undefined for negative char values, which bytes above 0x7F
// can be.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Trailing dots removed, ASCII lowered, surrounding brackets removed.
std::string normal_host(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  std::string lowered = ascii_lower(host);
  // The IPv6 parser takes no brackets, so "[::1]" has to become "::1" before the address checks
  // can recognise it.
  if (lowered.size() >= 2 && lowered.front() == '[' && lowered.back() == ']') lowered = lowered.substr(1, lowered.size() - 2);
  return lowered;
}

// The host part of a URL's authority, as written (brackets kept), or nullopt.
std::optional<std::string_view> authority_host(std::string_view url) {
  const auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  // Cut before looking for '@' or ':', so that these characters in a path or query are not taken
  // for part of the authority.
  rest = rest.substr(0, rest.find_first_of("#/?"));
  if (rest.empty()) return std::nullopt;
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed address contains colons itself, so the closing bracket is looked for first:
  // "[::1]:80" gives "[::1]", where cutting at a colon alone would depend on whether a port was
  // present.
  if (const auto bracket = rest.find(']'); bracket != std::string_view::npos) {
    rest = rest.substr(0, bracket + 1);
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    rest = rest.substr(0, colon);
  }
  return rest;
}

// Only the text is lowered, so the prefix has to be given in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

bool http_scheme(std::string_view url) { return starts_with_ci(url, "http://") || starts_with_ci(url, "https://"); }

// The work of one conversion: the stop signal, looked at between passes, and the bytes the passes went
// through.
struct Conversion {
  // The passes share one object by reference, so the step count adds up over the whole conversion.
  std::stop_token stop;
  std::uint64_t steps = 0;
  bool stopped() const { return stop.stop_requested(); }
};

// ASCII case-insensitive search for a lower-case needle that starts with '<', which has no case, so
// that the text is skipped to each '<' at memchr's pace.
std::size_t find_ci(std::string_view text, std::string_view needle, std::size_t from, Conversion& work) {
  // After a failed comparison the search goes on one byte behind the '<' just tried, since at was
  // moved to it.
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at) {
    const auto next = text.find(needle.front(), at);
    work.steps += (next == std::string_view::npos ? text.size() : next) - at + 1;
    // Later positions are closer still to the end, so once the needle no longer fits here it
    // cannot fit at all.
    if (next == std::string_view::npos || next + needle.size() > text.size()) return std::string_view::npos;
    at = next;
    bool same = true;
    for (std::size_t i = 1; i < needle.size() && same; ++i) {
      ++work.steps;
      same = std::tolower(static_cast<unsigned char>(text[at + i])) == static_cast<unsigned char>(needle[i]);
    }
    if (same) return at;
  }
  return std::string_view::npos;
}

// Each element is replaced by one space in a single pass per name: what lies before the element found
// last is settled, since a space cannot be part of an opening "<name", so the search goes on after it.
std::string remove_elements(std::string text, Conversion& work) {
  for (std::string_view name : kRemovedElements) {
    // On a stop the text is returned as far as the finished passes brought it; the caller has to
    // look at the signal before using it.
    if (work.stopped()) break;
    const std::string open = fmt::format("<{}", name), close = fmt::format("</{}>", name);
    std::string out;
    std::size_t from = 0;
    while (true) {
      const auto start = find_ci(text, open, from, work);
      if (start == std::string::npos) break;
      const std::size_t after = start + open.size();
      if (after >= text.size()) break;
      const char32_t next = decode_utf8_char(std::string_view(text).substr(after)).c.value_or(0xFFFD);
      if (next != '/' && next != '>' && !is_unicode_whitespace(next)) break;
      // The closing tag is sought in any case: "a<script>x</SCRIPT>b" becomes "a b". The space
      // keeps the words on both sides apart.
      const auto end = find_ci(text, close, start, work);
      out.append(text, from, start - from);
      out += ' ';
      // An element that is never closed takes the rest of the text with it, and the next search
      // then starts at the end and finds nothing.
      from = end == std::string::npos ? text.size() : end + close.size();
    }
    out.append(text, from);
    text = std::move(out);
  }
  return text;
}

// Turns the end of a block into a line break while the tags are still there. Without it
// "<p>a</p><p>b</p>" would come out of strip_tags as "ab".
std::string replace_block_ends(std::string text, Conversion& work) {
  for (std::string_view pattern : kBlockEnds) {
    if (work.stopped()) break;
    std::string out;
    std::size_t from = 0;
    // Searches the unchanged input and copies into a second string, so each pattern costs one pass
    // however many matches there are.
    for (auto at = find_ci(text, pattern, 0, work); at != std::string::npos; at = find_ci(text, pattern, from, work)) {
      out.append(text, from, at - from);
      out += '\n';
      from = at + pattern.size();
    }
    out.append(text, from);
    text = std::move(out);
  }
  return text;
}

std::string strip_tags(std::string_view text, Conversion& work) {
  work.steps += text.size();
  std::string out;
  bool inside = false;
  for (char c : text) {
    if (c == '<') inside = true;
    else if (c == '>') inside = false;
    else if (!inside) out += c;
  }
  return out;
}

// A numeric reference "&#…;" at `at`: its character and length, when it names a Unicode scalar value.
std::optional<std::pair<char32_t, std::size_t>> numeric_reference(std::string_view text, std::size_t at) {
  if (text.substr(at, 2) != "&#") return std::nullopt;
  std::size_t digits_at = at + 2;
  int base = 10;
  if (digits_at < text.size() && text[digits_at] == 'x') {
    base = 16;
    ++digits_at;
  }
  std::size_t end = digits_at;
  while (end < text.size() && (base == 16 ? std::isxdigit(static_cast<unsigned char>(text[end]))
                                          : std::isdigit(static_cast<unsigned char>(text[end]))))
    ++end;
  // Without a digit or the closing ';' nothing is decoded, and the caller keeps the text as it
  // stands.
  if (end == digits_at || end >= text.size() || text[end] != ';') return std::nullopt;
  std::uint32_t value = 0;
  const auto parsed = std::from_chars(text.data() + digits_at, text.data() + end, value, base);
  // Too many digits make from_chars report an error instead of wrapping round. Surrogates and
  // values above 0x10FFFF have no UTF-8 form, so they are refused before append_utf8.
  if (parsed.ec != std::errc() || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return std::pair{static_cast<char32_t>(value), end + 1 - at};
}

// Goes through the text once and never looks again at what it wrote, so "&amp;lt;" becomes "&lt;"
// and not "<".
std::string decode_references(std::string_view text, Conversion& work) {
  work.steps += text.size();
  std::string out;
  // Found out once, so that a text without numeric references does not try for one at every '&'.
  const bool numeric = text.find("&#") != std::string_view::npos;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] != '&') {
      const auto next = text.find('&', at);
      const std::size_t stop = next == std::string_view::npos ? text.size() : next;
      out.append(text.substr(at, stop - at));
      at = stop;
      continue;
    }
    bool replaced = false;
    for (const auto& [name, character] : kNamedReferences) {
      if (text.substr(at, name.size()) == name) {
        out += character;
        at += name.size();
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    if (numeric) {
      if (auto reference = numeric_reference(text, at)) {
        append_utf8(out, reference->first);
        at += reference->second;
        continue;
      }
    }
    // An '&' that begins no known reference is ordinary text; stepping over it is also what keeps
    // the loop moving.
    out += '&';
    ++at;
  }
  return out;
}

// The line's runs of non-white-space characters joined by single spaces.
std::string squeeze(std::string_view line) {
  std::string out;
  std::size_t at = 0;
  bool pending_space = false;
  while (at < line.size()) {
    const auto [c, length] = decode_utf8_char(line.substr(at));
    if (c && is_unicode_whitespace(*c)) {
      // A space is only remembered here and written before the next visible character, so leading
      // and trailing blanks vanish: "  a  b " becomes "a b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      // Bytes that do not decode are copied unchanged, not dropped.
      out.append(line.substr(at, length));
    }
    at += length;
  }
  return out;
}

std::string tidy_lines(std::string_view text, Conversion& work) {
  work.steps += text.size();
  std::vector<std::string> kept;
  while (true) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    std::string squeezed = squeeze(line);
    // An empty line is kept only after a line with text, so "a\n\n\nb" keeps one blank line
    // between the two and blank lines at the start disappear.
    if (!squeezed.empty() || (!kept.empty() && !kept.back().empty())) kept.push_back(std::move(squeezed));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!kept.empty() && kept.back().empty()) kept.pop_back();
  std::string joined = fmt::format("{}", fmt::join(kept, "\n"));
  return std::string(trim_unicode(joined));
}

std::optional<std::string> header(const gateway::HttpReply& reply, std::string_view name) {
  return gateway::header_named(reply.headers, name);
}

bool is_html(std::string_view type, std::string_view body) {
  // Expects the type in lower case. When it does not say HTML, or is empty, the beginning of the
  // body decides, so a page sent as plain text is still converted if it opens with an HTML
  // doctype.
  if (type.find("html") != std::string_view::npos) return true;
  const std::string_view trimmed = trim_unicode(body);
  std::string_view head = trimmed.empty() ? std::string_view() : body.substr(trimmed.data() - body.data());
  if (head.size() > kHtmlProbeBytes && !is_utf8_continuation(head[kHtmlProbeBytes]))
    head = head.substr(0, kHtmlProbeBytes);
  const std::string lowered = ascii_lower(head);
  return lowered.starts_with("<!doctype html") || lowered.find("<html") != std::string::npos;
}

// Holds nothing but its options, which call only reads; all state of a fetch lives in local
// variables, as the shared const use of a Tool requires.
class WebFetchTool final : public Tool {
 public:
  explicit WebFetchTool(WebFetchOptions options) : options_(std::move(options)) {}

  std::string name() const override { return "WebFetch"; }
  std::string description() const override {
    return "Fetch a web page and return its readable text. Use it to read documentation, a changelog, or an issue. "
           "Returns text, not HTML \u2014 scripts, styles and markup are removed. Only http and https URLs.";
  }
  json input_schema() const override {
    return object_schema(json{{"url", schema_property("string", "The http(s) URL to read")}}, json::array({"url"}));
  }
  // Changing no files does not make the call free of risk: it is read-only and still reported as
  // network access.
  guard::Risk risk(const json&) const override { return guard::Risk::Network; }
  bool read_only() const override { return true; }

  ToolOutput call(const ToolContext& context, json input) const override {
    auto url = required_string(input, "url");
    if (!url) return ToolOutput::error(url.error());
    // Lowered only for the scheme test; the URL as given goes into messages and the request, since
    // paths can be case-sensitive.
    const std::string checked = ascii_lower(trim_unicode(*url));
    if (!checked.starts_with("http://") && !checked.starts_with("https://")) {
      if (checked.starts_with("file://"))
        return ToolOutput::error(
            "`file://` is not allowed here \u2014 read local files with the Read tool, which checks they are inside "
            "the workspace.");
      return ToolOutput::error(fmt::format("Only http and https URLs can be fetched. Got `{}`.", *url));
    }
    // Refuses a link-local address written out in the URL before anything is sent. Names and
    // unusual numeric spellings are caught later by the address check.
    if (auto host = fetch_host(*url); host && link_local_host(*host)) return ToolOutput::error(std::string(kLinkLocalText));

    const gateway::HttpClient client(gateway::HttpLimits{kFetchLimit, {}, {}}, std::nullopt);
    // The URL parser of the client takes no surrounding blanks; the URL is otherwise sent as given.
    std::string target(trim_ascii(*url));
    // Set by the time the loop is left through a break: either the current request answered, or a
    // later hop was refused and the preceding reply is still here.
    std::optional<gateway::HttpReply> final_reply;
    // Counts the requests including the current one; redirect_guard compares this number with the
    // redirect limit.
    for (std::size_t requested = 1;; ++requested) {
      if (cancelled(context.stop)) return ToolOutput::error("Stopped.");
      const bool first = requested == 1;
      // New for each hop, so a refusal counts only for the request it belongs to. The check below
      // captures it by reference and must not be called after this round ends.
      std::atomic<bool> refused{false};
      gateway::HttpRequest request;
      request.method = "GET";
      request.url = target;
      request.headers = {{"Accept", std::string(kAccept)}};
      request.resolve = options_.resolve;
      request.body_limit = kMaxFetchBytes;
      // Checked on the address actually connected, so a name or a numeric form that hides the address is
      // caught too: the first request stays off the link-local range, later hops off every special-purpose
      // address (this machine, the local network, shared and reserved ranges).
      request.address_check = [&](const sockaddr& address) {
        const bool refuse = first ? link_local_socket(address) : special_socket(address);
        if (refuse) refused = true;
        return !refuse;
      };
      auto reply = client.send(request, context.stop);
      if (!reply) {
        // Asked first, because a stop also makes the request fail and would otherwise be reported
        // as a fetch error.
        if (cancelled(context.stop)) return ToolOutput::error("Stopped.");
        if (refused && first) return ToolOutput::error(std::string(kLinkLocalText));
        if (refused) break;  // the redirect that led here stands as the answer
        if (reply.error().starts_with("error decoding response body"))
          return ToolOutput::error(fmt::format("Could not read `{}`: {}", *url, reply.error()));
        return ToolOutput::error(fmt::format("Could not fetch `{}`: {}", *url, reply.error()));
      }
      final_reply = std::move(*reply);
      const bool redirect = final_reply->status >= 300 && final_reply->status < 400 && !final_reply->redirect_url.empty();
      // A redirect to another scheme, to a forbidden host or beyond the limit is not followed. The
      // redirect reply then remains the final one and is reported below by its status.
      if (!redirect || !http_scheme(final_reply->redirect_url) || !redirect_guard(final_reply->redirect_url, requested))
        break;
      target = final_reply->redirect_url;
    }

    const gateway::HttpReply& reply = *final_reply;
    // Redirects that were not followed end here too, since their status lies outside 200 to 299.
    if (reply.status < 200 || reply.status > 299)
      return ToolOutput::error(fmt::format("`{}` returned {} {}", *url, reply.status, gateway::reason_phrase(reply.status)));
    // Goes by the declared length; a reply that declares none, or less than it sends, is caught by
    // the body_over_limit test further down.
    if (reply.content_length && *reply.content_length > kMaxFetchBytes)
      return ToolOutput::error(fmt::format("`{}` is {} bytes, larger than the {}-byte limit for a single fetch.", *url,
                                           *reply.content_length, kMaxFetchBytes));
    std::string type;
    if (auto value = header(reply, "content-type")) {
      const bool readable = std::all_of(value->begin(), value->end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
      });
      // A header with control or non-ASCII bytes is treated as missing, which leaves the decision
      // to the look into the body.
      if (readable) type = ascii_lower(*value);
    }
    // A missing type is let through. The search is for substrings, so "application/ld+json" and
    // "application/xhtml+xml" count as text.
    if (!type.empty() && type.find("text/") == std::string::npos && type.find("json") == std::string::npos &&
        type.find("xml") == std::string::npos)
      return ToolOutput::error(
          fmt::format("`{}` is `{}`, which is not text. This tool reads pages, not binary files.", *url, type));
    if (reply.body_over_limit)
      return ToolOutput::error(fmt::format("`{}` is more than {} bytes, larger than the {}-byte limit for a single fetch.",
                                           *url, kMaxFetchBytes, kMaxFetchBytes));

    const std::string body = lossy_utf8(reply.body);
    std::string text = is_html(type, body) ? html_to_text(body, context.stop) : body;
    // A stop during the conversion leaves half-converted text, which must not be handed out as the
    // page.
    if (cancelled(context.stop)) return ToolOutput::error("Stopped.");
    // Counted before the cut and in characters, not bytes, to match cut_chars: a page five
    // characters over the limit is reported as having 5 more.
    const std::size_t characters = count_chars(text);
    std::string answer = fmt::format("# {}\n\n{}", *url, cut_chars(text, kMaxPageChars));
    if (characters > kMaxPageChars)
      answer += fmt::format(
          "\n\n[Truncated: {} more characters on this page. Fetch a more specific URL if you need the rest.]",
          characters - kMaxPageChars);
    return ToolOutput::ok(std::move(answer));
  }

 private:
  WebFetchOptions options_;
};

}  // namespace

std::optional<std::string> fetch_host(std::string_view url) {
  auto host = authority_host(trim_unicode(url));
  if (!host) return std::nullopt;
  std::string_view rest = trim_unicode(*host);
  while (rest.ends_with('.')) rest.remove_suffix(1);
  std::string lowered = ascii_lower(rest);
  if (lowered.size() >= 2 && lowered.front() == '[' && lowered.back() == ']') lowered = lowered.substr(1, lowered.size() - 2);
  return lowered;
}

bool redirect_guard(std::string_view target, std::size_t requested) {
  // The number of requests already sent decides: the redirect answering request kMaxRedirects is
  // still followed and the next is not, so one fetch sends at most kMaxRedirects + 1 requests.
  const bool within_limit = requested <= kMaxRedirects;
  const auto scheme = target.find("://");
  // Without a host to judge, only the limit counts.
  if (scheme == std::string_view::npos) return within_limit;
  auto written = authority_host(target);
  if (!written || written->empty()) return within_limit;
  const std::string host = normal_host(*written);
  if (host.empty()) return within_limit;
  // Literal addresses are judged by their range and names by well-known local suffixes. A name
  // that passes here can still resolve to a special address, which the check at connection time
  // refuses.
  if (auto address = parse_v4(host)) {
    if (special_v4(*address)) return false;
  } else if (auto address6 = parse_v6(host)) {
    if (special_v6(*address6)) return false;
  } else if (host == "localhost" || (host.size() >= 10 && host.ends_with(".localhost")) ||
             (host.size() >= 9 && host.ends_with(".internal"))) {
    return false;
  }
  return within_limit;
}

// The order of the passes matters. Elements go first because their content would otherwise be left
// as text, and block ends next while their tags still exist. Tags are stripped before references
// are decoded, so "&lt;T&gt;" survives as "<T>" and is not taken for a tag. Tidying comes last
// because decoding can bring in new blanks.
std::string html_to_text(std::string_view html, std::stop_token stop, std::uint64_t* steps) {
  Conversion work{std::move(stop)};
  // Cut at a character boundary, so the limit does not leave half a UTF-8 sequence at the end.
  if (html.size() > kMaxHtmlBytes) html = html.substr(0, utf8_boundary_before(html, kMaxHtmlBytes));
  std::string text = remove_elements(std::string(html), work);
  text = replace_block_ends(std::move(text), work);
  // Each later pass is skipped after a stop, so the result may still contain markup; callers have
  // to check the signal themselves.
  if (!work.stopped()) text = strip_tags(text, work);
  if (!work.stopped()) text = decode_references(text, work);
  if (!work.stopped()) text = tidy_lines(text, work);
  if (steps) *steps += work.steps;
  return text;
}

SharedTool make_web_fetch_tool(WebFetchOptions options) { return std::make_shared<WebFetchTool>(std::move(options)); }

}  // namespace quarro::tools
