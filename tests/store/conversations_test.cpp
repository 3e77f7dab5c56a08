// The conversations' kept totals against a fresh count of their messages, through every kind of write.
#include "store/conversations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/history_db.h"
#include "store/migrations.h"
#include "store/schema_steps.h"
#include "store/turns.h"
#include "store_fixture.h"

namespace quarro::store {
namespace {

// Each summary as JSON text, by id, so equal update times in any order compare alike.
std::vector<std::string> sorted_texts(std::vector<ConversationSummary> list) {
  // The list came in by value, so sorting reorders only this copy.
  std::ranges::sort(list, {}, &ConversationSummary::id);
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(summary_to_json(s).dump());
  return out;
}

// Each test runs twice, on a plain file and on one opened with a key, and follows the same
// pattern: write something, then call expect_fresh. That helper compares three views of the
// conversations: the list, each single summary, and a recount made on a separate connection. The
// recount adds up the messages themselves, so a write that fails to update the conversation_totals
// table shows up as a difference, labelled with the step's name.
class KeptTotalsTest : public test::StoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    test::StoreTest::SetUp();
    // key_ must be set before the first open, since every later connection to this file is opened
    // with the same value.
    if (GetParam()) key_ = test::kKeyA;
    auto connection = open_db_with_key(db_path(), key_);
    ASSERT_TRUE(connection) << connection.error();
    // Migrations run on the bare connection before it moves into the shared handle, so tests start
    // with the full schema in place.
    ASSERT_TRUE(run_migrations(*connection));
    db_.emplace(std::move(*connection));
  }

  // Every conversation as the summary query adds up its messages now, on a connection of its own.
  std::vector<std::string> fresh_count() {
    auto connection = open_db_with_key(db_path(), key_);
    // This is a new connection, so the summary functions are registered on it before the query
    // text is prepared.
    EXPECT_TRUE(connection && register_summary_functions(*connection));
    if (!connection) return {};
    auto st = connection->prepare(list_summary_sql());
    EXPECT_TRUE(st) << st.error();
    std::vector<ConversationSummary> out;
    while (st && st->step().value_or(false)) out.push_back(summary_from_row(*st).value());
    return sorted_texts(std::move(out));
  }

  // The list and each conversation's own summary equal a fresh count, and come from kept rows.
  void expect_fresh(const std::string& step) {
    // The listing has to come first: on an upgraded file it is what fills the kept rows, and the
    // row count at the end depends on them.
    auto listed = list_conversations(*db_);
    ASSERT_TRUE(listed) << step << ": " << listed.error();
    const auto fresh = fresh_count();
    // Comparing JSON text makes every field that summary_to_json writes count, including the last
    // digits of the cost sums.
    EXPECT_EQ(sorted_texts(*listed), fresh) << step;
    std::vector<ConversationSummary> singles;
    for (const auto& s : *listed) {
      auto one = load_conversation_summary(*db_, s.id);
      // Two things are checked here: that the call succeeded, and that it found the conversation.
      // Only then is the double dereference below valid.
      ASSERT_TRUE(one && *one) << step;
      singles.push_back(**one);
      auto whole = load_conversation(*db_, s.id);
      ASSERT_TRUE(whole && *whole) << step;
      EXPECT_EQ(summary_to_json(**one).dump(), summary_to_json((*whole)->conversation).dump()) << step;
    }
    EXPECT_EQ(sorted_texts(std::move(singles)), fresh) << step;
    // Equal counts rule out both a conversation without kept totals and a row left over from a
    // conversation that is gone.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM conversation_totals"), static_cast<std::int64_t>(listed->size()))
        << step << ": every listed conversation has its totals kept";
  }

  std::int64_t sql_int(const std::string& sql) {
    // The lock is held until the helper returns, so a caller must not hold one on the same handle
    // already.
    auto connection = db_->lock();
    return test::query_int(**connection, sql);
  }
  void sql(const std::string& text) {
    auto connection = db_->lock();
    auto ran = (*connection)->exec(text);
    ASSERT_TRUE(ran) << text << ": " << ran.error();
  }

  AppendTurnRequest turn(const std::string& conversation, double cost, CostBasis basis, std::uint64_t tokens) {
    return test::priced_turn(conversation, cost, basis, tokens);
  }

  // Empty means the file is opened without a key.
  std::optional<std::string> key_;
  // Held in an optional so that a test can drop the handle, replace the file on disk and build a
  // new handle.
  std::optional<SharedDb> db_;
};

TEST_P(KeptTotalsTest, MatchAFreshCountAfterEveryKindOfWrite) {
  StagingMap staging;
  const std::string a = create_conversation(*db_, {"m", "A", std::nullopt, std::nullopt})->id;
  const std::string b = create_conversation(*db_, {"m", "B", std::nullopt, std::nullopt})->id;
  expect_fresh("new conversations");

  // Sums of costs that are not exact in binary, so any other order of adding shows in the last bits.
  const double costs[] = {0.1, 0.2, 0.7, 0.3, 0.15, 1e-17, 3.3};
  const CostBasis bases[] = {CostBasis::Billed, CostBasis::ApiEquivalent, CostBasis::OwnHardware, CostBasis::Unrecorded};
  // Even turns go to a and odd ones to b, with the bases taken in rotation. So a gets 0.1 and 0.15
  // as Billed and 0.7 and 3.3 as OwnHardware, while b gets 0.2 and 1e-17 as ApiEquivalent and 0.3
  // as Unrecorded. Token arguments run from 5 to 11.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(append_turn(*db_, dir_.path(), turn(i % 2 ? b : a, costs[i], bases[i % 4], 5 + i)));
  expect_fresh("whole turns");

  auto begun = begin_turn(*db_, staging, {a, "q", "m", std::nullopt, {}});
  ASSERT_TRUE(begun) << begun.error();
  expect_fresh("a running reply");
  auto filled = turn(a, 0.45, CostBasis::Billed, 9);
  // The reply's id directs the append to the row begun above, so the turn fills that row.
  filled.turn_id = begun->reply_id;
  ASSERT_TRUE(append_turn(*db_, dir_.path(), filled));
  expect_fresh("the running reply filled");

  // A reply filled after later rows, and filled again once priced.
  auto early = begin_turn(*db_, staging, {b, "q", "m", std::nullopt, {}});
  ASSERT_TRUE(early);
  // This turn lands in b while the earlier reply is still running, so that reply is no longer the
  // last row when its cost arrives. Its cost then belongs before 0.35 in the sum, and adding it at
  // the end could change the last bits.
  ASSERT_TRUE(append_turn(*db_, dir_.path(), turn(b, 0.35, CostBasis::Billed, 4)));
  auto late = turn(b, 0.25, CostBasis::ApiEquivalent, 6);
  late.turn_id = early->reply_id;
  ASSERT_TRUE(append_turn(*db_, dir_.path(), late));
  expect_fresh("a reply filled after later rows");
  // The same reply is written again with 0.55 in place of 0.25. The old cost has to leave the
  // total; keeping both would count 0.80 for this one reply.
  late.cost.total = 0.55;
  ASSERT_TRUE(append_turn(*db_, dir_.path(), late));
  expect_fresh("a priced reply filled again");

  struct Write {
    const char* what;
    std::string sql;
  };
  // The order matters, because each write builds on the ones before it. The row 'before' is
  // inserted into a and then moved to b; 'last' starts in b, is replaced there, goes to a and
  // comes back. SQLite runs delete triggers for rows that REPLACE removes only while recursive
  // triggers are on, so the replacement is tried both ways. The final entry renames b to
  // 'renamed', with foreign keys off because its messages briefly point to an id that no longer
  // exists.
  const Write writes[] = {
      {"a cost edited", fmt::format("UPDATE messages SET cost_total = 0.9 WHERE conversation_id = '{}' AND seq = 1", a)},
      {"a basis and counts edited",
       fmt::format("UPDATE messages SET cost_basis = 'own_hardware', input_tokens = 70 WHERE conversation_id = '{}' "
                   "AND seq = 3",
                   b)},
      {"a message deleted", fmt::format("DELETE FROM messages WHERE conversation_id = '{}' AND seq = 3", a)},
      {"a message inserted before the last",
       fmt::format("INSERT INTO messages (id, conversation_id, role, content, created_at, cost_total, cost_basis, "
                   "input_tokens, output_tokens, duration_ms, seq) VALUES ('before', '{}', 'assistant', 'x', 'now', "
                   "0.123, 'billed', 4, 2, 9, 2)",
                   a)},
      {"a message moved to the other conversation",
       fmt::format("UPDATE messages SET conversation_id = '{}' WHERE id = 'before'", b)},
      {"an unpriced message inserted last",
       fmt::format("INSERT INTO messages (id, conversation_id, role, content, created_at, seq) VALUES ('last', '{}', "
                   "'assistant', '', 'now', 1000)",
                   b)},
      {"the last message replaced in place",
       fmt::format("REPLACE INTO messages (id, conversation_id, role, content, created_at, cost_total, cost_basis, "
                   "input_tokens, output_tokens, duration_ms, seq) VALUES ('last', '{}', 'assistant', 'y', 'now', "
                   "0.5, 'billed', 3, 4, 5, 1000)",
                   b)},
      {"a message replaced into the other conversation",
       fmt::format("INSERT OR REPLACE INTO messages (id, conversation_id, role, content, created_at, cost_total, "
                   "cost_basis, input_tokens, output_tokens, duration_ms, seq) VALUES ('last', '{}', 'assistant', "
                   "'z', 'now', 0.25, 'own_hardware', 6, 7, 8, 2000)",
                   a)},
      {"a message replaced back, with recursive triggers on",
       fmt::format("PRAGMA recursive_triggers = ON; REPLACE INTO messages (id, conversation_id, role, content, "
                   "created_at, cost_total, cost_basis, input_tokens, output_tokens, duration_ms, seq) VALUES "
                   "('last', '{}', 'assistant', 'y', 'now', 0.5, 'billed', 3, 4, 5, 1000); "
                   "PRAGMA recursive_triggers = OFF;",
                   b)},
      {"a conversation's id changed",
       fmt::format("PRAGMA foreign_keys = OFF; UPDATE conversations SET id = 'renamed' WHERE id = '{}'; "
                   "UPDATE messages SET conversation_id = 'renamed' WHERE conversation_id = '{}'; "
                   "PRAGMA foreign_keys = ON;",
                   b, b)},
  };
  for (const auto& write : writes) {
    sql(write.sql);
    // Checking after each write, and not once at the end, names the write that broke the totals
    // and keeps a later one from hiding it.
    expect_fresh(write.what);
  }

  // Another connection's writes run the same triggers.
  {
    // Opened directly from the file, this connection shares nothing with db_ but the database
    // itself. It closes at the end of the block.
    auto other = open_db_with_key(db_path(), key_);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec(
        "INSERT INTO messages (id, conversation_id, role, content, created_at, cost_total, cost_basis, input_tokens, "
        "output_tokens, duration_ms, seq) VALUES ('outside', 'renamed', 'assistant', 'x', 'now', 0.25, 'billed', 40, "
        "2, 9, 5000)"));
  }
  expect_fresh("another connection's write");

  // From here on b exists only as 'renamed', while a still has its own id and can be deleted by
  // it.
  ASSERT_TRUE(delete_conversation(*db_, a).value());
  expect_fresh("a conversation deleted");
  EXPECT_EQ(sql_int(fmt::format("SELECT COUNT(*) FROM conversation_totals WHERE conversation_id = '{}'", a)), 0);
  // Made again under the same id, it starts from nothing.
  sql(fmt::format("INSERT INTO conversations (id, title, model, created_at, updated_at) VALUES ('{}', 't', 'm', 'a', 'a')", a));
  // Only this one turn of 0.2 may count. Totals left over from the deleted conversation would add
  // to it.
  ASSERT_TRUE(append_turn(*db_, dir_.path(), turn(a, 0.2, CostBasis::Billed, 1)));
  expect_fresh("the deleted conversation made again");
}

TEST_P(KeptTotalsTest, AnOlderHistoryGetsItsTotalsOnItsFirstListing) {
  // The file as the build before kept totals left it: conversations and messages, no totals.
  db_.reset();
  // Setup has already brought this file to the current schema, so it is removed and built again
  // from nothing.
  std::filesystem::remove(db_path());
  {
    auto connection = open_db_with_key(db_path(), key_);
    ASSERT_TRUE(connection);
    // Stops the schema at step 31, so that run_migrations below still has steps to apply to
    // existing rows.
    test::build_to_step(*connection, 31);
    // 'old' has a question without a cost and two billed replies of 0.1 and 0.2; 'empty' has no
    // messages at all and must still get a totals row.
    ASSERT_TRUE(connection->exec(
        "INSERT INTO conversations (id, title, model, created_at, updated_at) VALUES ('old', 't', 'm', 'a', 'a'), "
        "('empty', 't', 'm', 'a', 'b');"
        "INSERT INTO messages (id, conversation_id, role, content, created_at, cost_total, cost_basis, input_tokens, "
        "output_tokens, duration_ms, seq) VALUES ('m1', 'old', 'user', 'q', 'a', NULL, NULL, 0, 0, 0, 0), "
        "('m2', 'old', 'assistant', 'r', 'a', 0.1, 'billed', 5, 3, 7, 1), "
        "('m3', 'old', 'assistant', 'r', 'a', 0.2, 'billed', 5, 3, 7, 2);"));
  }
  auto connection = open_db_with_key(db_path(), key_);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(run_migrations(*connection));
  db_.emplace(std::move(*connection));
  // The migration itself fills no totals. The listing inside expect_fresh must create both rows,
  // since it ends by comparing their number with the list.
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM conversation_totals"), 0);
  expect_fresh("first listing after the upgrade");
  // The totals now exist, so this append has to update them from 0.1 and 0.2 to include 0.3.
  ASSERT_TRUE(append_turn(*db_, dir_.path(), turn("old", 0.3, CostBasis::Billed, 2)));
  expect_fresh("a turn after the upgrade");
}

// A stored count below zero cannot be kept; the list fails as the summary query does.
TEST_P(KeptTotalsTest, ACountBelowZeroFailsTheListAsTheQueryDoes) {
  const std::string a = create_conversation(*db_, {"m", "A", std::nullopt, std::nullopt})->id;
  // The row is written with plain SQL, straight into the table, to get the count of -5 stored.
  sql(fmt::format(
      "INSERT INTO messages (id, conversation_id, role, content, created_at, input_tokens, output_tokens, "
      "duration_ms, seq) VALUES ('neg', '{}', 'assistant', 'x', 'now', -5, 0, 0, 0)",
      a));
  auto listed = list_conversations(*db_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "query list: a stored count is below zero");
  // The result itself is false here, which means an error; a conversation that was merely not
  // found would be a success holding an empty value.
  EXPECT_FALSE(load_conversation_summary(*db_, a));
}

// Bool() supplies false and true, and the lambda turns them into readable test name endings.
INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, KeptTotalsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

}  // namespace
}  // namespace quarro::store
