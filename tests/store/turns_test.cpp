#include "store/turns.h"

#include <gtest/gtest.h>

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
  AppendTurnRequest request() {
    AppendTurnRequest r;
    r.conversation_id = conversation;
    r.user_content = "u";
    r.assistant_content = "a";
    r.model = "m";
    r.duration_ms = 10;
    return r;
  }
  StoredMessage last_reply() { return (*load_conversation(*db, conversation))->messages.back(); }

  quarro::test::ScopedEnv data_dir{"QUARRO_DATA_DIR", dir_.path().string()};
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
    ASSERT_TRUE(append_turn(*db, r));
    auto reply = last_reply();
    EXPECT_EQ(reply.status, c.stored_status);
    EXPECT_EQ(reply.error, c.stored_error);
  }
}

TEST_F(AppendTurnTest, WithoutATurnIdStoresAWholeTurnAfterTheExistingRows) {
  ASSERT_TRUE(append_turn(*db, request()));
  ASSERT_TRUE(append_turn(*db, request()));
  auto r = request();
  r.subagents = std::vector<SubagentTranscript>{};
  r.items = std::vector<TurnItem>{};
  r.cost_total = 0.5;
  auto summary = append_turn(*db, r);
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
  quarro::test::ScopedEnv unwritable{"QUARRO_DATA_DIR", "/proc/quarro-cannot-exist"};
  auto summary = append_turn(*db, request());
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)->message_count, 2u);
}

TEST(DeriveTitle, FirstLineTrimmedAndCut) {
  EXPECT_EQ(derive_title("  Hi \r\nmore"), "Hi");
  EXPECT_EQ(derive_title("a\rb"), "a\rb");
  EXPECT_EQ(derive_title(""), "New chat");
  EXPECT_EQ(derive_title(std::string(80, 'x')), std::string(80, 'x'));
}

}  // namespace
}  // namespace quarro::store
