/*
 * Runs refresh_rate_manifest against two local fake hosts and a history database in a temporary
 * directory, and checks the prices in the rate table, the reported lines and the stored fetch
 * time. Replies are queued on a host before the refresh that should consume them, in envelopes
 * made by a signer whose public key is in the settings. The database outlives the table, so
 * assigning a fresh RateTable imitates a restart. Deleting or rewriting the rate_manifest_fetch
 * row decides whether the next refresh is due to ask a host.
 */
#include "gateway/rate_manifest.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "fakes/fake_provider.h"
#include "fakes/manifest_signer.h"
#include "store/history_db.h"
#include "store/migrations.h"
#include "temp_dir.h"

namespace quarro::gateway {
namespace {

using test::FakeProvider;
using test::FakeReply;
using Clock = std::chrono::system_clock;

using Signer = test::ManifestSigner;

// The table under test starts without rates, so a price of 7.0 for m-1 shows that this manifest
// was applied.
const std::string kPayload =
    R"({"active":{"m-1":{"model_id":"m-1","endpoint":"X","input_per_m":7.0,"output_per_m":9.0}}})";

class RateManifestTest : public ::testing::Test {
 protected:
  // The clock handed over is frozen at the given time, which lets tests compare the stored stamp
  // exactly. Reported lines are appended, so a test that refreshes repeatedly must clear them
  // itself.
  void refresh(Clock::time_point now) {
    refresh_rate_manifest(table, ManifestPlace{history, temp.path()}, settings, [now] { return now; },
                          [&](std::string_view line) { lines.emplace_back(line); });
  }
  // Reads through a connection of its own to the same database file, so it sees what was really
  // stored; nullopt means that no fetch is recorded.
  std::optional<std::string> stored_fetch_time() {
    auto connection = store::open_history_db(temp / "quarro.db");
    auto statement = connection->prepare("SELECT fetched_at FROM rate_manifest_fetch WHERE id = 1");
    if (!statement->step().value()) return std::nullopt;
    return statement->column_text(0);
  }
  // EXPECT is used because the ASSERT macros need a function that returns void.
  store::SharedDb open_history() {
    auto connection = store::open_history_db(temp / "quarro.db");
    EXPECT_TRUE(connection) << connection.error();
    EXPECT_TRUE(store::run_migrations(*connection));
    return store::SharedDb(std::move(*connection));
  }
  std::optional<double> manifest_input_price() {
    auto rates = table.rates_for("m-1");
    return rates ? std::optional(rates->input_per_m) : std::nullopt;
  }

  test::TempDir temp;
  // Members are initialised in declaration order: temp must come before this one, and the signer
  // and both hosts before settings, whose initialiser calls them.
  store::SharedDb history = open_history();
  Signer signer;
  FakeProvider first, second;
  ManifestSettings settings{{first.url() + "/rates.json", second.url() + "/rates.json"}, signer.public_key()};
  RateTable table{RateMap{}};
  std::vector<std::string> lines;
  Clock::time_point now = Clock::now();
};

TEST_F(RateManifestTest, SecondHostServesWhenTheFirstAnswers404) {
  first.push_reply("/rates.json", FakeReply::json(404, "gone"));
  second.push_reply("/rates.json", FakeReply::json(200, signer.envelope(kPayload)));
  refresh(now);
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_EQ(manifest_input_price(), 7.0);
  EXPECT_EQ(stored_fetch_time(), format_rfc3339(now));
}

TEST_F(RateManifestTest, RefusedEnvelopesLeaveTheMapAndStopAtTheFirstHost) {
  Signer stranger;
  struct Case {
    std::string name;
    std::string body;
    std::string line;
  } cases[] = {
      {"foreign signature", stranger.envelope(kPayload),
       "rate manifest not applied: manifest signature does not verify — discarding"},
      {"no signature", R"({"payload":"e30"})", "rate manifest not applied: not a rates manifest: missing field `signature`"},
      {"padded base64", R"({"payload":"e30=","signature":"AA"})",
       "rate manifest not applied: manifest payload is not valid base64: Invalid symbol 61, offset 3."},
      {"no rows", signer.envelope(R"({"active":{}})"),
       "rate manifest not applied: verified manifest has no \"active\" rates section"},
  };
  for (const auto& c : cases) {
    lines.clear();
    // The time does not move between rows, so a fetch recorded for the row before would make this
    // refresh count as too early and the body would go unread.
    ASSERT_TRUE((*history.lock())->exec("DELETE FROM rate_manifest_fetch"));  // no attempt made yet
    first.push_reply("/rates.json", FakeReply::json(200, c.body));
    refresh(now);
    EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.name;
    EXPECT_EQ(manifest_input_price(), std::nullopt) << c.name;
  }
  // Unlike a 404, a refused envelope does not pass the turn to the next host; any request seen
  // here is reported with its path.
  for (const auto& request : second.requests()) ADD_FAILURE() << "second host asked: " << request.path;
}

TEST_F(RateManifestTest, OnceADayWithAKeptEnvelope) {
  first.push_reply("/rates.json", FakeReply::json(200, signer.envelope(kPayload)));
  refresh(now);
  ASSERT_EQ(manifest_input_price(), 7.0);

  // A restart ten minutes later asks nobody, yet prices from the kept, verified envelope.
  table = RateTable(RateMap{});
  refresh(now + std::chrono::minutes(10));
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_EQ(manifest_input_price(), 7.0);
  // The stamp is still that of the first refresh: using the kept envelope does not push the next
  // fetch further away.
  EXPECT_EQ(stored_fetch_time(), format_rfc3339(now));

  // `since` is the age of the stored stamp. At 86,399.9 seconds the day is not over, at 86,400 it
  // is, and minus three hours puts the stamp ahead of the clock, which also leads to a fetch.
  struct Case {
    std::string name;
    Clock::duration since;
    bool fetches;
  } cases[] = {
      {"a day less a moment", std::chrono::seconds(86'399) + std::chrono::milliseconds(900), false},
      {"exactly a day", std::chrono::seconds(86'400), true},
      {"stamped in the future", -std::chrono::hours(3), true},
  };
  for (const auto& c : cases) {
    auto connection = store::open_history_db(temp / "quarro.db");
    auto update = connection->prepare("UPDATE rate_manifest_fetch SET fetched_at = ?1");
    std::string stamp = format_rfc3339(now - c.since);
    update->bind(1, std::string_view(stamp));
    ASSERT_TRUE(update->step());
    // The host keeps its requests across rows, so only the growth counts. A row that does not
    // fetch leaves its reply queued, which does no harm as the queued replies carry the same
    // payload.
    std::size_t before = first.requests().size();
    first.push_reply("/rates.json", FakeReply::json(200, signer.envelope(kPayload)));
    refresh(now);
    EXPECT_EQ(first.requests().size() > before, c.fetches) << c.name;
  }
}

TEST_F(RateManifestTest, WithoutAPublicKeyNothingIsFetchedOrApplied) {
  first.push_reply("/rates.json", FakeReply::json(200, signer.envelope(kPayload)));
  refresh(now);  // a verified envelope is kept
  ASSERT_EQ(manifest_input_price(), 7.0);
  table = RateTable(RateMap{});
  ASSERT_TRUE((*history.lock())->exec("DELETE FROM rate_manifest_fetch"));  // a fetch would be due again

  test::ScopedEnv no_key{"QUARRO_RATES_PUBLIC_KEY", std::nullopt};
  // The address still leads to a working host with a reply to give, so the missing key is the one
  // reason for the silence checked below.
  test::ScopedEnv urls{"QUARRO_RATE_MANIFEST_URLS", first.url() + "/rates.json"};
  settings = manifest_settings();
  EXPECT_EQ(settings.public_key, "");
  refresh(now);
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_EQ(manifest_input_price(), std::nullopt);
}

TEST_F(RateManifestTest, UnreachableHostsReportTheLastError) {
  // The two paths differ so that the reported line shows which attempt it is about; there is one
  // line for the whole refresh, not one for each host.
  settings.urls = {"http://127.0.0.1:9/rates.json", "http://127.0.0.1:9/second.json"};
  refresh(now);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("rate manifest not applied: http://127.0.0.1:9/second.json: ")) << lines[0];
}

}  // namespace
}  // namespace quarro::gateway
