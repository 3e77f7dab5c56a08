/*
 * Tests web page fetching from its text helpers up to whole requests. Host extraction, redirect
 * screening and HTML conversion are run as tables of input and expected result; the tool itself is
 * then called on pages served by a local fake server. A test registers its pages first, fetches
 * next, and compares the reply text with one built from the server's own base URL. Tests about
 * where a connection really goes run in a separate network namespace, which has to be entered
 * before their server is started.
 */
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/fake_pages.h"
#include "tools/web_fetch.h"
#include "tools_fixture.h"

namespace quarro::tools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakePage;

// The whole refusal text, compared exactly. It is expected for literal addresses in several
// spellings and for a name that merely resolves into the range.
const std::string kLinkLocal =
    "That address is the link-local range, which on this machine reaches the cloud metadata service and effectively "
    "nothing else. Quarro does not fetch it \u2014 it is the standard way to turn an agent into a credential reader, "
    "and no legitimate request lands there.";

TEST(FetchHost, ReadsTheHostOutOfTheUrlText) {
  // The result is the bare host: lower case, without brackets, port or trailing dot. User info
  // ends at the last `@`, so `a@b@host:1` gives `host`, and an empty authority gives no host at
  // all.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://169.254.169.254/latest", "169.254.169.254"},
      {"  https://User:pw@169.254.1.1:8080/x?y#z ", "169.254.1.1"},
      {"http://[FE80::1]:80/", "fe80::1"},
      {"http://169.254.0.1./", "169.254.0.1"},
      {"http://Example.COM", "example.com"},
      {"example.com/path", "example.com"},
      {"http:///path", std::nullopt},
      {"http://a@b@host:1/", "host"},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(fetch_host(url), host) << url;
}

TEST(RedirectGuard, StopsAtTheLocalNetworkAndAfterFiveRedirects) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.com/next", true},     {"http://10.0.0.5/", false},
      {"http://127.0.0.1:8080/", false},      {"http://172.16.0.1/", false},
      {"http://172.32.0.1/", true},           {"http://192.168.1.1/", false},
      {"http://169.254.169.254/", false},     {"http://0.0.0.0/", false},
      {"http://[::1]/", false},               {"http://[::]/", false},
      {"http://[fd00::1]/", false},           {"http://[fe80::1]/", false},
      {"http://[::ffff:10.0.0.1]/", false},   {"http://[2606:4700::1]/", true},
      {"http://LOCALHOST./", false},          {"http://app.localhost/", false},
      {"http://metadata.internal/", false},   {"http://internal/", true},
      {"/relative/path", true},
  };
  for (const auto& [target, follow] : cases) EXPECT_EQ(redirect_guard(target, 1), follow) << target;
  // The second argument is the number of the redirect about to be followed: the fifth is allowed,
  // the sixth is not.
  EXPECT_TRUE(redirect_guard("https://example.com/", 5));
  EXPECT_FALSE(redirect_guard("https://example.com/", 6));
  // The same kind of target passes in the table as redirect 1, so the refusal here comes from the
  // count alone.
  EXPECT_FALSE(redirect_guard("/relative", 6));
}

// Each range of the IANA special-purpose registries (and multicast), by an address inside it and,
// where the edge is easy to get wrong, one just outside.
TEST(RedirectGuard, StopsAtEverySpecialPurposeAddress) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.1.2.3", false},           {"100.64.0.1", false},       {"100.127.255.254", false}, {"100.63.255.255", true},
      {"100.128.0.1", true},        {"192.0.0.9", false},        {"192.0.1.7", true},        {"192.0.2.1", false},
      {"192.31.196.1", false},      {"192.52.193.1", false},     {"192.88.99.1", false},     {"192.175.48.1", false},
      {"198.18.0.1", false},        {"198.19.255.255", false},   {"198.20.0.1", true},       {"198.17.255.255", true},
      {"198.51.100.7", false},      {"203.0.113.7", false},      {"224.0.0.1", false},       {"239.255.255.250", false},
      {"240.0.0.1", false},         {"255.255.255.255", false},  {"8.8.8.8", true},          {"1.2.3.4", true},
      {"[fec0::1]", false},         {"[ff02::1]", false},        {"[100::1]", false},        {"[::a00:1]", false},
      {"[::ffff:100.64.0.1]", false}, {"[::ffff:8.8.8.8]", true}, {"[64:ff9b::a00:1]", false}, {"[64:ff9b::808:808]", true},
      {"[64:ff9b:1::1]", false},    {"[2001::1]", false},        {"[2001:1ff::1]", false},   {"[2001:200::1]", true},
      {"[2001:db8::1]", false},     {"[2002:a00:1::]", false},   {"[2002:808:808::1]", true}, {"[2620:4f:8000::1]", false},
      {"[3fff::1]", false},         {"[5f00::1]", false},        {"[4000::1]", false},       {"[2606:4700::1111]", true},
  };
  for (const auto& [host, follow] : cases) EXPECT_EQ(redirect_guard("http://" + host + "/", 1), follow) << host;
}

TEST(HtmlToText, KeepsTheReadableText) {
  // Entities are decoded once, so `&amp;lt;` becomes `&lt;` and not `<`. A reference that names no
  // valid character stays as written: 1114112 is 0x110000, one past the last code point, and D800
  // is a surrogate. An unclosed `<style>` hides everything up to the end, and a run of blank lines
  // shrinks to one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<script>a</script>b", "b"},
      {"<scripts>a</scripts>b", "ab"},
      {"keep<style>body{} and the rest", "keep"},
      {"<SCRIPT type=x>a</Script>b", "b"},
      {"a<br/>b</P>c", "a\nb\nc"},
      {"x &amp;lt; y", "x &lt; y"},
      {"&#65;&#x2A;", "A*"},
      {"&#1114112;", "&#1114112;"},
      {"&#xD800;&#X41;", "&#xD800;&#X41;"},
      {"&mdash;&nbsp;&hellip;&unknown;", "\u2014 \u2026&unknown;"},
      {"<p>one</p>\n\n\n<p>two</p>\n\n\n", "one\n\ntwo"},
      {"  a \t  b  \r\nc", "a b\nc"},
      {"<div><span></span></div>", ""},
      {"a > b", "a b"},
      {"<head><title>t</title></head><body>text</body>", "text"},
      {"<script>a</script>mid<SCRIPT>b</script>end", "mid end"},
      {"<script>a</script>b<scripts>c</scripts><script>d</script>e", "bcde"},
      {"a<script>b</script", "a"},
      {"a<script", "a"},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(html_to_text(html), text) << html;
}

// The work grows with the page, whatever it repeats: twice the page is about twice the steps.
TEST(HtmlToText, WorkGrowsInProportionToThePage) {
  // These units tempt a converter to search ahead again and again: elements that are not closed,
  // tags that are not finished, and end tags with nothing to end.
  const std::vector<std::string> units = {"<script></script>", "<p>a &amp; b</p>", "<style>x", "<<<<", "<scr",
                                          "</script></style><br>"};
  for (const auto& unit : units) {
    std::string page;
    while (page.size() < 200000) page += unit;
    // Step counts are compared instead of times, so the result does not depend on how busy the
    // machine is.
    std::uint64_t once = 0, twice = 0;
    html_to_text(page, {}, &once);
    html_to_text(page + page, {}, &twice);
    // The slack is a tenth plus 1000 steps. If one page took 1,000,000 steps, two may take
    // 2,101,000; quadratic work would need about 4,000,000 and fail.
    EXPECT_LE(twice, once * 21 / 10 + 1000) << unit;
    // The ratio alone would accept work that is proportional but very costly, so the cost per byte
    // is capped as well.
    EXPECT_LE(once, 200u * page.size()) << unit;
  }
}

TEST(HtmlToText, StopEndsTheWorkAndOnlyThePagesStartIsConverted) {
  std::stop_source stop;
  // The stop is requested before the conversion begins, which makes the expected step count
  // exactly zero.
  stop.request_stop();
  const std::string page = std::string(1000, 'a') + "<script></script>";
  std::uint64_t stopped = 0, whole = 0;
  html_to_text(page, stop.get_token(), &stopped);
  html_to_text(page, {}, &whole);
  EXPECT_EQ(stopped, 0u);
  // Shows that the counter does move for this page, so the zero above means stopped work and not a
  // counter left untouched.
  EXPECT_GT(whole, 0u);
  // Cut before its end tag, the script runs to the end of what is converted and hides the rest.
  EXPECT_EQ(html_to_text("<script>" + std::string(kMaxHtmlBytes, 'a') + "</script>shown"), "");
  // The same shape within the size limit does show its tail, so the empty result above is due to
  // the cut.
  EXPECT_EQ(html_to_text("<script>a</script>shown"), "shown");
}

class WebFetch : public test::ToolsFixture {
 protected:
  // Builds a new tool per call, so options given to one fetch cannot carry over into the next.
  ToolOutput fetch(const std::string& url, std::stop_token stop = {}, WebFetchOptions options = {}) {
    return make_web_fetch_tool(std::move(options))->call(context(std::move(stop)), json{{"url", url}});
  }
  static FakePage page(std::string type, std::string body, int status = 200) {
    FakePage page;
    page.status = status;
    // An empty type leaves the header out altogether instead of sending an empty one; the
    // `/untyped` page relies on this.
    if (!type.empty()) page.headers.emplace_back("Content-Type", type);
    page.body = std::move(body);
    return page;
  }
  static FakePage redirect(const std::string& location, int status = 302) {
    FakePage page;
    page.status = status;
    page.headers.emplace_back("Location", location);
    return page;
  }
  // googletest makes a new fixture object for each test, so the pages and the record of requests
  // start empty every time.
  test::FakePages pages_;
};

TEST_F(WebFetch, RefusesOtherSchemes) {
  EXPECT_EQ(fetch("ftp://example.com/f"), ToolOutput::error("Only http and https URLs can be fetched. Got `ftp://example.com/f`."));
  // The scheme is matched without regard to case, and `file` gets its own message pointing to the
  // Read tool instead of the general one.
  EXPECT_EQ(fetch("FILE:///etc/passwd"),
            ToolOutput::error("`file://` is not allowed here \u2014 read local files with the Read tool, which checks "
                              "they are inside the workspace."));
  EXPECT_EQ(make_web_fetch_tool()->call(context(), json{{"url", 3}}),
            ToolOutput::error("`url` is required and must be a string"));
}

TEST_F(WebFetch, ReadsTextPagesAndRefusesTheRest) {
  pages_.set("/page", page("text/html; charset=utf-8", "<html><head><title>x</title></head><p>Hello &amp; bye</p>"));
  pages_.set("/plain", page("text/plain", "  <b>kept</b> as is\n"));
  pages_.set("/json", page("application/json", "{\"a\":1}"));
  pages_.set("/feed", page("application/rss+xml", "<rss/>"));
  pages_.set("/untyped", page("", "<!DOCTYPE html><p>guessed</p>"));
  pages_.set("/png", page("image/png", "\x89PNG"));
  // The body looks like HTML but the declared type decides, so it is refused. `/untyped` declares
  // nothing, and there the content is looked at.
  pages_.set("/octet", page("application/octet-stream", "<html>page</html>"));
  pages_.set("/gone", page("text/plain", "no", 404));
  pages_.set("/teapot", page("text/plain", "no", 499));
  // One character over the 60000 that are shown, which gives the smallest possible truncation
  // note, "1 more characters".
  pages_.set("/long", page("text/plain", std::string(60001, 'y')));

  const std::string base = pages_.url("");
  const std::string shouted = "  HTTP" + base.substr(4) + "/page ";
  EXPECT_EQ(fetch(shouted), ToolOutput::ok("# " + shouted + "\n\nHello & bye"));
  EXPECT_EQ(fetch(base + "/plain"), ToolOutput::ok("# " + base + "/plain\n\n  <b>kept</b> as is\n"));
  // These two read the headers of the latest request, so they have to stay directly after a fetch
  // that reached the server.
  EXPECT_EQ(pages_.last_header("User-Agent"), std::nullopt);
  EXPECT_EQ(pages_.last_header("Accept"), "text/html,text/plain;q=0.9,*/*;q=0.5");
  EXPECT_EQ(fetch(base + "/json"), ToolOutput::ok("# " + base + "/json\n\n{\"a\":1}"));
  EXPECT_FALSE(fetch(base + "/feed").is_error);
  EXPECT_EQ(fetch(base + "/untyped"), ToolOutput::ok("# " + base + "/untyped\n\nguessed"));
  EXPECT_EQ(fetch(base + "/png"), ToolOutput::error(fmt::format(
                                      "`{}/png` is `image/png`, which is not text. This tool reads pages, not binary files.", base)));
  EXPECT_TRUE(fetch(base + "/octet").content.find("is `application/octet-stream`, which is not text") != std::string::npos);
  EXPECT_EQ(fetch(base + "/gone"), ToolOutput::error(fmt::format("`{}/gone` returned 404 Not Found", base)));
  // 499 has no standard reason phrase, so the message ends with the space that would have come
  // before it.
  EXPECT_EQ(fetch(base + "/teapot"), ToolOutput::error(fmt::format("`{}/teapot` returned 499 ", base)));
  EXPECT_EQ(fetch(base + "/long"),
            ToolOutput::ok(fmt::format("# {}/long\n\n{}\n\n[Truncated: 1 more characters on this page. Fetch a more "
                                       "specific URL if you need the rest.]",
                                       base, std::string(60000, 'y'))));
  // The reason after the colon is left open; the fixed beginning is what the test holds to.
  EXPECT_TRUE(fetch("http://127.0.0.1:1/").content.starts_with("Could not fetch `http://127.0.0.1:1/`: "));
}

TEST_F(WebFetch, RefusesBodiesOverTheLimit) {
  FakePage announced = page("text/plain", "short");
  announced.framing = FakePage::Framing::Announced;
  // The body is five bytes long, so the refusal can come only from the announced size, 8388608 +
  // 1.
  announced.announced = kMaxFetchBytes + 1;
  pages_.set("/announced", announced);
  // Exactly 8388608 bytes is accepted: the limit itself is still allowed.
  FakePage exact = page("text/plain", std::string(kMaxFetchBytes, 'e'));
  pages_.set("/exact", exact);
  FakePage unannounced = page("text/plain", std::string(1024 * 1024, 'u'));
  unannounced.framing = FakePage::Framing::Chunked;
  // Nine times 1 MiB is 9437184 bytes, past the limit. No length is announced with chunked
  // framing, so the refusal can say no more than "more than 8388608 bytes".
  unannounced.repeat = 9;
  pages_.set("/unannounced", unannounced);

  const std::string base = pages_.url("");
  EXPECT_EQ(fetch(base + "/announced"),
            ToolOutput::error(fmt::format(
                "`{}/announced` is 8388609 bytes, larger than the 8388608-byte limit for a single fetch.", base)));
  EXPECT_FALSE(fetch(base + "/exact").is_error);
  EXPECT_EQ(fetch(base + "/unannounced"),
            ToolOutput::error(fmt::format(
                "`{}/unannounced` is more than 8388608 bytes, larger than the 8388608-byte limit for a single fetch.",
                base)));
}

TEST_F(WebFetch, StopEndsTheFetch) {
  FakePage held = page("text/plain", "");
  held.framing = FakePage::Framing::Held;
  pages_.set("/held", held);
  std::stop_source stop;
  // Waits until the server has seen the request, so the stop arrives during a fetch in progress
  // and not before it starts. The thread is declared after `stop` and joins on destruction, so the
  // source it refers to outlives it.
  std::jthread stopper([&] {
    while (pages_.requested().empty()) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  EXPECT_EQ(fetch(pages_.url("/held"), stop.get_token()), ToolOutput::error("Stopped."));
}

// Kept outside the `WebFetch` fixture because the isolated tests use a different one and cannot
// reach its protected helpers.
FakePage plain_page(std::string body) { return FakePage{200, {{"Content-Type", "text/plain"}}, std::move(body)}; }
FakePage redirect_to(std::string location, int status = 302) { return FakePage{status, {{"Location", std::move(location)}}, ""}; }

// Passes the redirect checks as a public address, but is assigned to loopback below, so a server
// can listen on it without traffic leaving the machine.
constexpr const char* kPublicLooking = "1.2.3.4";

// Runs the rest of the test in a network namespace of its own with only loopback up, so a faulty
// check cannot send a packet anywhere.
void enter_empty_network() {
  // Moves the calling thread alone; threads and child processes started afterwards inherit the new
  // namespace. A server started earlier would stay behind in the old one, out of reach.
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno) << " (these tests need to run as root)";
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  // The zero fill together with copying at most `IFNAMSIZ - 1` characters keeps the interface name
  // terminated.
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the present flags first, so that adding `IFF_UP` leaves the others as they were.
  // Loopback starts out down in a new namespace.
  ASSERT_EQ(::ioctl(sock, SIOCGIFFLAGS, &request), 0);
  request.ifr_flags |= IFF_UP;
  ASSERT_EQ(::ioctl(sock, SIOCSIFFLAGS, &request), 0);
  ::close(sock);
  ASSERT_EQ(std::system(fmt::format("ip addr add {}/32 dev lo", kPublicLooking).c_str()), 0);
}

// Has no server member on purpose: members are constructed before `SetUp` runs, so a server held
// here would start outside the new namespace. The tests create theirs in the body.
class WebFetchIsolated : public test::ToolsFixture {
 protected:
  void SetUp() override { enter_empty_network(); }
  ToolOutput fetch_from(const std::string& url) { return make_web_fetch_tool()->call(context(), json{{"url", url}}); }
};

TEST_F(WebFetchIsolated, RefusedAddressesAreCheckedWhereTheConnectionGoes) {
  test::FakePages pages;
  const auto context = this->context();
  const int port = pages.port();
  WebFetchOptions options;
  // Each entry is name, port and address, and answers the lookup without DNS. The names reveal
  // nothing about where they lead, so a check on the URL text cannot catch them.
  options.resolve = {fmt::format("public.example:{}:127.0.0.1", port), fmt::format("inner.example:{}:127.0.0.1", port),
                     fmt::format("metadata.example:{}:169.254.169.254", port)};
  const auto tool = make_web_fetch_tool(options);
  const auto fetch = [&](const std::string& url) { return tool->call(context, json{{"url", url}}); };

  for (const std::string url : {"http://169.254.169.254/latest/meta-data/", "http://[fe80::1]/", "http://169.254.0.1./",
                                "http://user@169.254.1.1:8080/", "http://[::ffff:169.254.1.1]/", "http://2852039166/"})
    EXPECT_EQ(fetch(url), ToolOutput::error(kLinkLocal)) << url;
  EXPECT_EQ(fetch(fmt::format("http://metadata.example:{}/", port)), ToolOutput::error(kLinkLocal));

  pages.set("/to-private", FakePage{302, {{"Location", "http://10.0.0.5/"}}, ""});
  pages.set("/to-inner", FakePage{303, {{"Location", fmt::format("http://inner.example:{}/page", port)}}, ""});
  // 2130706433 is 127·2^24 + 1, that is 127.0.0.1.
  pages.set("/to-decimal", FakePage{307, {{"Location", fmt::format("http://2130706433:{}/page", port)}}, ""});
  pages.set("/page", FakePage{200, {{"Content-Type", "text/plain"}}, "reached"});
  const std::string base = fmt::format("http://public.example:{}", port);
  // A first request may go to loopback; it is redirects to such addresses that are refused. This
  // fetch also accounts for the single `/page` request counted below.
  EXPECT_EQ(fetch(base + "/page"), ToolOutput::ok(fmt::format("# {}/page\n\nreached", base)));
  // A refused redirect is reported as the status of the page that sent it, under the URL that was
  // asked for.
  EXPECT_EQ(fetch(base + "/to-private"), ToolOutput::error(fmt::format("`{}/to-private` returned 302 Found", base)));
  EXPECT_EQ(fetch(base + "/to-inner"), ToolOutput::error(fmt::format("`{}/to-inner` returned 303 See Other", base)));
  EXPECT_EQ(fetch(base + "/to-decimal"),
            ToolOutput::error(fmt::format("`{}/to-decimal` returned 307 Temporary Redirect", base)));
  const auto requested = pages.requested();
  // `/to-inner` and `/to-decimal` both lead to `/page` on this same server, so following either of
  // them would raise the count above one.
  EXPECT_EQ(std::count(requested.begin(), requested.end(), "/page"), 1) << "a refused hop was requested";
}

TEST_F(WebFetchIsolated, RedirectsToSharedAndReservedRangesAreRefusedWhereTheConnectionGoes) {
  test::FakePages pages;
  const auto context = this->context();
  const int port = pages.port();
  WebFetchOptions options;
  options.resolve = {fmt::format("public.example:{}:127.0.0.1", port)};
  const std::vector<std::pair<std::string, std::string>> hidden = {
      {"cgnat.example", "100.64.0.1"}, {"bench.example", "198.18.0.1"}, {"site.example", "[fec0::1]"},
      {"nat64.example", "[64:ff9b::a00:1]"}, {"sixtofour.example", "[2002:a9fe:a9fe::1]"}};
  for (const auto& [name, address] : hidden) options.resolve.push_back(fmt::format("{}:{}:{}", name, port, address));
  const auto tool = make_web_fetch_tool(options);
  const std::string base = fmt::format("http://public.example:{}", port);
  for (const auto& [name, address] : hidden) {
    pages.set("/to-" + name, redirect_to(fmt::format("http://{}:{}/page", name, port)));
    EXPECT_EQ(tool->call(context, json{{"url", base + "/to-" + name}}),
              ToolOutput::error(fmt::format("`{}/to-{}` returned 302 Found", base, name)))
        << address;
  }
}

TEST_F(WebFetchIsolated, FollowsAtMostFiveRedirectsAndOnlyToHttp) {
  // An address outside every refused range, so that its redirects may be followed.
  test::FakePages pages(kPublicLooking);
  // /r1 reaches /r6 in five redirects; /r0 needs a sixth.
  for (int i = 1; i <= 5; ++i) pages.set(fmt::format("/r{}", i), redirect_to(fmt::format("/r{}", i + 1), 301));
  pages.set("/r6", plain_page("sixth"));
  pages.set("/to-file", redirect_to("file:///etc/passwd"));
  pages.set("/to-ftp", redirect_to("ftp://example.com/"));
  const std::string base = pages.url("");
  // The heading names the URL that was asked for, `/r1`, and not `/r6`, where the text came from.
  EXPECT_EQ(fetch_from(base + "/r1"), ToolOutput::ok(fmt::format("# {}/r1\n\nsixth", base)));
  pages.set("/r0", redirect_to("/r1", 307));
  // `/r0` to `/r1` uses up the first redirect, so the one from `/r5` to `/r6` is the sixth. The
  // answer of `/r5` is what gets reported, hence 301 and not the 307 of `/r0`.
  EXPECT_EQ(fetch_from(base + "/r0"), ToolOutput::error(fmt::format("`{}/r0` returned 301 Moved Permanently", base)));
  EXPECT_EQ(fetch_from(base + "/to-file"), ToolOutput::error(fmt::format("`{}/to-file` returned 302 Found", base)));
  EXPECT_EQ(fetch_from(base + "/to-ftp"), ToolOutput::error(fmt::format("`{}/to-ftp` returned 302 Found", base)));
}

}  // namespace
}  // namespace quarro::tools
