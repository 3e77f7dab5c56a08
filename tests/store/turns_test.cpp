#include "store/turns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "store/history_db.h"
#include "store/migrations.h"
#include "store/transcript_caps.h"
#include "store_fixture.h"

namespace quarro::store {
namespace {

TEST(TranscriptCaps, LongTextsKeepHeadAndTail) {
  const std::string exactly = std::string(4000, 'x');
  EXPECT_EQ(cap_transcript_text(exactly), exactly);
  const std::string longer = std::string(2000, 'a') + "é" + std::string(2000, 'z');  // 4001 characters
  EXPECT_EQ(cap_transcript_text(longer),
            std::string(2000, 'a') + "\n\n… 1 characters not kept in the transcript …\n\n" + std::string(2000, 'z'));
}

TEST(TranscriptCaps, ItemsBeyondFiveHundredBecomeOneNote) {
  std::vector<TurnItem> items(750);
  for (auto& item : items) item.kind = "text";
  items[0] = TurnItem{"tool_result", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "1", false,
                      std::string(5000, 'r')};
  items[1] = TurnItem{"tool_use", std::nullopt, "1", "Write", nlohmann::json{{"content", std::string(5000, 'w')},
                                                                          {"nested", {{"deep", std::string(5000, 'd')}}}},
                      std::nullopt, std::nullopt, std::nullopt};
  items[2] = TurnItem{"text", std::string(5000, 't'), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt, std::string(5000, 'c')};
  auto capped = cap_transcript_items(items);
  ASSERT_EQ(capped.size(), 501u);
  EXPECT_EQ(capped.back().text, "… 250 further steps not kept in the transcript …");
  EXPECT_EQ(count_chars(*capped[0].content), 4000 + count_chars("\n\n… 1000 characters not kept in the transcript …\n\n"));
  EXPECT_LT(capped[1].input->at("content").get<std::string>().size(), 5000u);
  EXPECT_EQ(capped[1].input->at("nested").at("deep").get<std::string>().size(), 5000u);
  EXPECT_EQ(capped[2], items[2]);  // other kinds are not touched

  TurnItem text_item;
  text_item.kind = "text";
  std::vector<TurnItem> five_hundred(500, text_item);
  EXPECT_EQ(cap_transcript_items(five_hundred).size(), 500u);
}

class AppendTurnTest : public test::StoreTest {
 protected:
  void SetUp() override {
    test::StoreTest::SetUp();
    auto connection = open_db_with_key(db_path(), std::nullopt);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(run_migrations(*connection));
    db.emplace(std::move(*connection));
    conversation = create_conversation(*db, {"m", "Titled", std::nullopt, std::nullopt})->id;
  }
  AppendTurnRequest request() { return test::plain_turn(conversation); }
  StoredMessage last_reply() { return (*load_conversation(*db, conversation))->messages.back(); }

  std::optional<SharedDb> db;
  std::string conversation;
};

TEST_F(AppendTurnTest, KeepsOnlyFailedOrInterruptedAndTheirErrors) {
  struct Case {
    std::optional<std::string> status;
    std::optional<std::string> error;
    std::optional<std::string> stored_status;
    std::optional<std::string> stored_error;
  } cases[] = {
      {"done", "e", std::nullopt, std::nullopt},
      {"ok", std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "e", std::nullopt, std::nullopt},
      {"failed", "boom", "failed", "boom"},
      {"interrupted", std::nullopt, "interrupted", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = request();
    r.status = c.status;
    r.error = c.error;
    ASSERT_TRUE(append_turn(*db, dir_.path(), r));
    auto reply = last_reply();
    EXPECT_EQ(reply.status, c.stored_status);
    EXPECT_EQ(reply.error, c.stored_error);
  }
}

TEST_F(AppendTurnTest, WithoutATurnIdStoresAWholeTurnAfterTheExistingRows) {
  ASSERT_TRUE(append_turn(*db, dir_.path(), request()));
  ASSERT_TRUE(append_turn(*db, dir_.path(), request()));
  auto r = request();
  r.subagents = std::vector<SubagentTranscript>{};
  r.items = std::vector<TurnItem>{};
  r.cost.total = 0.5;
  auto summary = append_turn(*db, dir_.path(), r);
  ASSERT_TRUE(summary && *summary);
  EXPECT_EQ((*summary)->message_count, 6u);
  EXPECT_EQ((*summary)->title, "Titled");
  auto detail = *load_conversation(*db, conversation);
  EXPECT_EQ(detail->messages[4].role, "user");
  EXPECT_EQ(detail->messages[5].role, "assistant");
  EXPECT_FALSE(detail->messages[5].subagents);
  ASSERT_TRUE(detail->messages[5].items);
  EXPECT_TRUE(detail->messages[5].items->empty());
  EXPECT_EQ(detail->messages[5].cost_basis, "unrecorded");
  auto connection = db->lock();
  auto st = (*connection)->prepare("SELECT seq, cost_source FROM messages WHERE conversation_id=?1 ORDER BY seq");
  st->bind(1, conversation);
  std::vector<std::int64_t> seqs;
  std::string last_source;
  while (*st->step()) {
    seqs.push_back(st->column_int64(0));
    last_source = st->column_is_null(1) ? "NULL" : st->column_text(1);
  }
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(last_source, "verified");
}

TEST_F(AppendTurnTest, ALogThatCannotBeWrittenDoesNotFailAStoredTurn) {
  auto summary = append_turn(*db, "/proc/quarro-cannot-exist", request());
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)->message_count, 2u);
}

TEST_F(AppendTurnTest, ADeleteThatCannotRemoveTheMessagesKeepsTheConversation) {
  ASSERT_TRUE(append_turn(*db, dir_.path(), request()));
  {
    auto connection = db->lock();
    ASSERT_TRUE((*connection)->exec(
        "CREATE TEMP TRIGGER keep_messages BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  }
  auto deleted = delete_conversation(*db, conversation);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "delete conversation: kept") << "the failure is reported, not passed over";
  auto kept = load_conversation(*db, conversation);
  ASSERT_TRUE(kept && *kept) << "the conversation is still there";
  EXPECT_EQ((*kept)->messages.size(), 2u);
}

// Counts the store accepts add up past SQLite's largest integer; every total stops there instead.
TEST_F(AppendTurnTest, TotalsOfHugeCountsSaturateAndTheListStillAnswers) {
  auto r = request();
  r.usage.input_tokens = 5'000'000'000'000'000'000ULL;
  r.duration_ms = 5'000'000'000'000'000'000ULL;
  ASSERT_TRUE(append_turn(*db, dir_.path(), r));
  auto answered = append_turn(*db, dir_.path(), r);
  ASSERT_TRUE(answered && *answered) << (answered ? "no summary" : answered.error());
  auto listed = list_conversations(*db);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  auto opened = load_conversation(*db, conversation);
  ASSERT_TRUE(opened && *opened);
  for (const ConversationSummary* s : {&**answered, &listed->front(), &(*opened)->conversation}) {
    EXPECT_EQ(s->total_tokens, 9223372036854775807ULL);
    EXPECT_EQ(s->total_time_ms, 9223372036854775807ULL);
    EXPECT_EQ(s->total_output_tokens, 0u);
    EXPECT_EQ(s->message_count, 4u);
  }
}

// The summary append_turn answers is kept up as turns are stored; whatever the path, it must be
// exactly what reading the whole conversation gives, costs to the last bit included.
TEST_F(AppendTurnTest, AnsweredTotalsMatchAWholeRead) {
  StagingMap staging;
  auto priced = [&](double cost, CostBasis basis, std::uint64_t tokens) {
    return test::priced_turn(conversation, cost, basis, tokens);
  };
  auto expect_whole = [&](const std::expected<std::optional<ConversationSummary>, std::string>& answered,
                          const char* step) {
    ASSERT_TRUE(answered && *answered) << step << ": " << (answered ? "no summary" : answered.error());
    // Added up here from every message row, apart from any totals the store keeps.
    auto whole = load_conversation(*db, conversation);
    ASSERT_TRUE(whole && *whole) << step;
    EXPECT_EQ(summary_to_json(**answered).dump(), summary_to_json((*whole)->conversation).dump()) << step;
  };
  auto begin = [&] {
    auto begun = begin_turn(*db, staging, {conversation, "q", "m", std::nullopt, {}});
    EXPECT_TRUE(begun) << begun.error();
    return begun ? begun->reply_id : std::string();
  };

  expect_whole(append_turn(*db, dir_.path(), priced(0.1, CostBasis::Billed, 7)), "first whole turn");
  expect_whole(append_turn(*db, dir_.path(), priced(0.2, CostBasis::Billed, 11)), "second whole turn");
  auto filled = priced(0.7, CostBasis::ApiEquivalent, 5);
  filled.turn_id = begin();
  expect_whole(append_turn(*db, dir_.path(), filled), "running reply filled");
  auto unpriced = request();
  unpriced.turn_id = begin();
  expect_whole(append_turn(*db, dir_.path(), unpriced), "running reply filled without a price");

  // A reply filled after later rows, and a finished reply filled again, cannot simply be added.
  const std::string early = begin();
  expect_whole(append_turn(*db, dir_.path(), priced(0.3, CostBasis::OwnHardware, 13)), "whole turn after an open one");
  auto late = priced(0.15, CostBasis::Billed, 17);
  late.turn_id = early;
  expect_whole(append_turn(*db, dir_.path(), late), "open reply filled after later rows");
  late.cost.total = 0.45;
  expect_whole(append_turn(*db, dir_.path(), late), "finished reply filled again");

  // A failed append leaves the totals as they were.
  auto missing = priced(1.5, CostBasis::Billed, 1);
  missing.turn_id = "no-such-turn";
  EXPECT_FALSE(append_turn(*db, dir_.path(), missing));
  expect_whole(append_turn(*db, dir_.path(), priced(0.05, CostBasis::Unrecorded, 2)), "after a failed append");

  // Another connection's write is seen.
  {
    Connection other = test::open_plain(db_path());
    ASSERT_TRUE(other.exec(fmt::format(
        "INSERT INTO messages (id, conversation_id, role, content, created_at, cost_total, cost_basis, input_tokens, "
        "output_tokens, duration_ms, seq) VALUES ('outside', '{}', 'assistant', 'x', 'now', 0.25, 'billed', 40, 2, 9, "
        "100)",
        conversation)));
  }
  expect_whole(append_turn(*db, dir_.path(), priced(0.1, CostBasis::Billed, 1)), "after another connection's write");

  // A deleted conversation made again under the same id starts from nothing.
  ASSERT_TRUE(delete_conversation(*db, conversation));
  {
    auto connection = db->lock();
    ASSERT_TRUE((*connection)->exec(fmt::format(
        "INSERT INTO conversations (id, title, model, created_at, updated_at) VALUES ('{}', 't', 'm', 'a', 'a')",
        conversation)));
  }
  auto fresh = append_turn(*db, dir_.path(), priced(0.2, CostBasis::Billed, 1));
  expect_whole(fresh, "after the conversation was deleted");
  EXPECT_EQ((*fresh)->message_count, 2u);
}

// The start's sweep and the close guard look for running replies among every message of the history:
// they read the few running rows, not the pages of all the others.
TEST_F(AppendTurnTest, LookingForRunningRepliesReadsOnlyThem) {
  {
    auto connection = db->lock();
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO messages (id, conversation_id, role, content, created_at, seq) "
        "SELECT 'old-' || i, '" + conversation + "', 'assistant', printf('%.1000c', 'x'), 't', i FROM n"));
  }
  const std::string other = create_conversation(*db, {"m", "Other", std::nullopt, std::nullopt})->id;
  StagingMap staging;
  for (const auto& id : {conversation, other}) ASSERT_TRUE(begin_turn(*db, staging, {id, "u", "m", std::nullopt, {}}));
  sqlite3* handle = (*db->lock())->get();
  const auto pages_read = [&] {
    int hits = 0, misses = 0, high = 0;
    sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_HIT, &hits, &high, 1);
    sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 1);
    return hits + misses;
  };
  pages_read();
  auto running = running_conversation_ids(*db);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->size(), 2u);
  EXPECT_LT(pages_read(), 40) << "the look for running replies read every message";
  EXPECT_EQ(interrupt_all_running_turns(*db), 2u);
  EXPECT_LT(pages_read(), 40) << "the sweep read every message";
  EXPECT_EQ(running_conversation_ids(*db)->size(), 0u);
}

TEST(DeriveTitle, FirstLineTrimmedAndCut) {
  EXPECT_EQ(derive_title("  Hi \r\nmore"), "Hi");
  EXPECT_EQ(derive_title("a\rb"), "a\rb");
  EXPECT_EQ(derive_title(""), "New chat");
  EXPECT_EQ(derive_title(std::string(80, 'x')), std::string(80, 'x'));
}

// Saves while another program holds the history or the disk is full. The shared connection's busy
// timeout is cut to 100 ms here, so that a hold twelve times as long runs quickly through the same
// path a 12 s hold takes against the real 5000 ms.
class UnsavedTurnTest : public AppendTurnTest {
 protected:
  void SetUp() override {
    AppendTurnTest::SetUp();
    ASSERT_TRUE((*db->lock())->exec("PRAGMA busy_timeout = 100"));
  }
  // A running turn as begin_turn opens it; answers its reply id.
  std::string open_turn() {
    StagingMap staging;
    auto begun = begin_turn(*db, staging, {conversation, "u", "m", std::nullopt, {}});
    EXPECT_TRUE(begun) << begun.error();
    return begun ? begun->reply_id : "";
  }
  AppendTurnRequest finishing(const std::string& turn_id, std::string content) {
    auto r = request();
    r.turn_id = turn_id;
    r.assistant_content = std::move(content);
    return r;
  }
  // The replies as a fresh connection finds them, as after a restart: content and status.
  std::vector<std::pair<std::string, std::string>> stored_replies() {
    Connection fresh = test::open_plain(db_path());
    auto st = fresh.prepare("SELECT content, COALESCE(status, 'NULL') FROM messages WHERE role='assistant' ORDER BY seq");
    std::vector<std::pair<std::string, std::string>> rows;
    while (st && *st->step()) rows.emplace_back(st->column_text(0), st->column_text(1));
    return rows;
  }
};

TEST_F(UnsavedTurnTest, ASaveWaitsOutAWriteLockHeldFarBeyondTheBusyTimeout) {
  const std::string turn = open_turn();
  Connection other = test::open_plain(db_path());
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
  UnsavedTurns saves;
  auto saving = std::async(std::launch::async, [&] { return saves.save(*db, dir_.path(), finishing(turn, "answer")); });
  EXPECT_EQ(saving.wait_for(std::chrono::milliseconds(1200)), std::future_status::timeout)
      << "the save gave up while the lock was held";
  ASSERT_TRUE(other.exec("COMMIT"));
  ASSERT_EQ(saving.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto saved = saving.get();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saves.kept(), 0u);
  db.reset();
  EXPECT_EQ(stored_replies(), (std::vector<std::pair<std::string, std::string>>{{"answer", "NULL"}}));
}

// Past the window the save reports busy; the reply is kept and saved, in order, once the history
// takes writes again: before the next turn opens, or with the next save.
TEST_F(UnsavedTurnTest, ARefusedReplyIsKeptAndSavedOnceTheHistoryTakesIt) {
  UnsavedTurns saves(std::chrono::milliseconds(300));
  const std::string first = open_turn();
  {
    Connection other = test::open_plain(db_path());
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
    auto saved = saves.save(*db, dir_.path(), finishing(first, "first answer"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "begin tx: database is locked");
    EXPECT_EQ(saves.kept(), 1u);
    EXPECT_EQ(saves.save_kept(*db, dir_.path()), 1u) << "still locked";
  }
  EXPECT_EQ(saves.save_kept(*db, dir_.path()), 0u);
  const std::string second = open_turn();

  // A full disk: the history cannot grow while the reply is large.
  // The limit cannot go below the file's size, so 1 means: no page beyond those it has.
  ASSERT_TRUE((*db->lock())->exec("PRAGMA max_page_count = 1"));
  auto full = saves.save(*db, dir_.path(), finishing(second, std::string(200000, 's')));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "finish assistant message: database or disk is full");
  EXPECT_EQ(saves.kept(), 1u);
  // A turn the history does not know fails on its own and is not kept.
  EXPECT_EQ(saves.save(*db, dir_.path(), finishing("no-such-turn", "x")).error(),
            "finish assistant message: database or disk is full")
      << "waits behind the kept reply while the disk is full";
  EXPECT_EQ(saves.kept(), 2u);
  ASSERT_TRUE((*db->lock())->exec("PRAGMA max_page_count = 1073741823"));
  auto third = finishing(open_turn(), "third answer");
  auto saved = saves.save(*db, dir_.path(), third);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saves.kept(), 0u) << "the turn the history does not know is dropped, not kept for ever";
  db.reset();
  EXPECT_EQ(stored_replies(), (std::vector<std::pair<std::string, std::string>>{
                                  {"first answer", "NULL"}, {std::string(200000, 's'), "NULL"}, {"third answer", "NULL"}}));
}

// A kept reply does not wait for the next turn: it is tried again on a timer while it is kept.
TEST_F(UnsavedTurnTest, AKeptReplyIsSavedOnATimerOnceTheDiskHasSpace) {
  UnsavedTurns saves(std::chrono::milliseconds(300), std::chrono::milliseconds(20));
  const std::string turn = open_turn();
  ASSERT_TRUE((*db->lock())->exec("PRAGMA max_page_count = 1"));
  ASSERT_FALSE(saves.save(*db, dir_.path(), finishing(turn, std::string(200000, 'k'))));
  ASSERT_EQ(saves.kept(), 1u);
  ASSERT_TRUE((*db->lock())->exec("PRAGMA max_page_count = 1073741823"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (saves.kept() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(saves.kept(), 0u) << "no retry saved the kept reply";
  db.reset();
  EXPECT_EQ(stored_replies(), (std::vector<std::pair<std::string, std::string>>{{std::string(200000, 'k'), "NULL"}}));
}

// At the program's end each kept reply gets a last try; one still refused is named in the log.
TEST_F(UnsavedTurnTest, TheProgramsEndSavesKeptRepliesOrNamesThem) {
  struct Case {
    const char* name;
    bool space_back;
    std::size_t left;
    const char* stored_status;  // the reply row after the end, as a restart finds it
  };
  for (const Case& c : {Case{"space came back", true, 0, "NULL"}, Case{"disk still full", false, 1, "running"}}) {
    SCOPED_TRACE(c.name);
    UnsavedTurns saves(std::chrono::milliseconds(300), std::chrono::hours(1));
    const std::string turn = open_turn();
    ASSERT_TRUE((*db->lock())->exec("PRAGMA max_page_count = 1"));
    ASSERT_FALSE(saves.save(*db, dir_.path(), finishing(turn, std::string(200000, 'q'))));
    if (c.space_back) {
      ASSERT_TRUE((*db->lock())->exec("PRAGMA max_page_count = 1073741823"));
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(saves.save_at_end(*db, dir_.path()), c.left);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE((*db->lock())->exec("PRAGMA max_page_count = 1073741823"));
    if (c.left == 0) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(fmt::format("conversation {}, turn {}", conversation, turn)), std::string::npos) << log;
    }
    Connection fresh = test::open_plain(db_path());
    auto st = fresh.prepare("SELECT COALESCE(status, 'NULL') FROM messages WHERE id=?1");
    ASSERT_TRUE(st);
    st->bind(1, std::string_view(turn));
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_text(0), c.stored_status);
  }
}

// At the program's end a save waiting out a busy history answers at once and keeps its reply.
TEST_F(UnsavedTurnTest, TheProgramsEndCutsTheWaitShort) {
  const std::string turn = open_turn();
  Connection other = test::open_plain(db_path());
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
  UnsavedTurns saves;
  auto saving = std::async(std::launch::async, [&] { return saves.save(*db, dir_.path(), finishing(turn, "answer")); });
  saves.stop_waiting();
  ASSERT_EQ(saving.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(saving.get().error(), "begin tx: database is locked");
  EXPECT_EQ(saves.kept(), 1u);
}

}  // namespace
}  // namespace quarro::store
