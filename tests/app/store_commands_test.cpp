/*
 * These tests drive the conversation store's commands by name through a dispatcher, with JSON
 * arguments, and check the JSON answer or the error text. Each test gets its own data directory,
 * state, task runner and dispatcher from the fixture, so nothing carries over between tests. Whole
 * answers are compared as dumped text after scrubbing, and since ordered JSON keeps insertion
 * order, a changed key order fails a test just as a changed value does. Turns follow one path:
 * begin_turn opens a reply and answers its reply_id, append_turn finishes it under that id, and
 * the get commands read the stored rows back. The disk-full tests also reach past the dispatcher
 * to the database connection itself.
 */
#include "app/store_commands.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/bridge.h"
#include "app/close_guard.h"
#include "app/command_table.h"
#include "app_fixture.h"
#include "base/json.h"
#include "base/task_runner.h"
#include "store/history_db.h"
#include "temp_dir.h"

namespace quarro::app {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Ids and times differ on every run; golden texts show them as placeholders.
void scrub(ojson& value) {
  if (value.is_object()) {
    for (auto& [key, inner] : value.items()) {
      // Only strings are replaced, so an id or time that came back null still shows as null in the
      // golden text. The match is on the exact key: "conversation_id" is left alone, and a test
      // that expects it must splice the real id in.
      if (inner.is_string() && (key == "id" || key == "reply_id" || key == "user_message_id")) inner = "<id>";
      else if (inner.is_string() && (key == "created_at" || key == "updated_at" || key == "at")) inner = "<time>";
      else scrub(inner);
    }
  } else if (value.is_array()) {
    for (auto& inner : value) scrub(inner);
  }
}

// Members are built in the order they are declared and destroyed in reverse. The directory and the
// environment variable must exist before the state is made, and the state and runner before the
// dispatcher that is handed both.
class StoreCommandsTest : public ::testing::Test {
 protected:
  // Answers the scrubbed result as compact text, ready to compare with a literal. Tests that need
  // a real id afterwards must take it from an unscrubbed answer.
  std::string golden(std::string name, json args = json::object()) {
    ojson value = ok(dispatcher, std::move(name), std::move(args));
    scrub(value);
    return value.dump();
  }
  // An empty title leaves the key out of the request altogether, which is not the same request as
  // one with a blank or null title. Runner and workspace are never sent, so they take whatever the
  // command gives by default.
  std::string create(const std::string& title = "") {
    json request = {{"model", "m1"}};
    if (!title.empty()) request["title"] = title;
    return ok(dispatcher, "create_conversation", {{"request", request}})["id"].get<std::string>();
  }

  test::TempDir temp;
  test::ScopedEnv data_dir{"QUARRO_DATA_DIR", temp.path().string()};
  std::unique_ptr<AppState> state = make_test_state(temp);
  TaskRunner runner;
  // The function given to the command table accepts whatever text it is called with and reports
  // success, so it has no effect of its own here.
  Dispatcher dispatcher{*state, main_command_table([](std::string_view) { return std::expected<void, std::string>{}; }),
                        runner};
};

// The closing brace is left off on purpose of reuse: each use adds its own ending, "}" for the
// bare summary, "}]" inside a list, and "},"messages":[]}" inside a conversation detail.
constexpr const char* kEmptySummary =
    R"({"runner":"native","id":"<id>","title":"Plans","model":"m1","created_at":"<time>","updated_at":"<time>",)"
    R"("message_count":0,"unpriced_messages":0,"billed_cost":0.0,"plan_cost":0.0,"local_cost":0.0,)"
    R"("unrecorded_cost":0.0,"total_tokens":0,"total_time_ms":0,"total_output_tokens":0,"workspace":"")";

TEST_F(StoreCommandsTest, ConversationRoundTrip) {
  // The padded title must come back as "Plans", while the empty workspace stays an empty string
  // and does not turn into null.
  ojson created = ok(dispatcher, "create_conversation",
                    {{"request", {{"model", "m1"}, {"title", "  Plans  "}, {"runner", "native"}, {"workspace", ""}}}});
  const std::string id = created["id"];
  // Scrubbing works in place, so it is done on a copy.
  ojson scrubbed = created;
  scrub(scrubbed);
  EXPECT_EQ(scrubbed.dump(), std::string(kEmptySummary) + "}");

  EXPECT_EQ(golden("list_conversations"), std::string("[") + kEmptySummary + "}]");
  EXPECT_EQ(golden("get_conversation", {{"conversationId", id}}),
            std::string(R"({"conversation":)") + kEmptySummary + R"(},"messages":[]})");

  // Rename answers false, not an error, both for a title that is blank once trimmed and for an
  // unknown id. Neither call may change the stored title.
  EXPECT_EQ(ok(dispatcher, "rename_conversation", {{"conversationId", id}, {"title", "   "}}), false);
  EXPECT_EQ(ok(dispatcher, "rename_conversation", {{"conversationId", "nope"}, {"title", "x"}}), false);
  EXPECT_EQ(ok(dispatcher, "rename_conversation", {{"conversationId", id}, {"title", " Renamed "}}), true);
  // This command answers null whatever it was given, so its effect can only be seen by reading the
  // conversation back. The listing below shows the trimmed path of the second call.
  EXPECT_EQ(ok(dispatcher, "set_conversation_workspace", {{"conversationId", id}, {"workspace", "  "}}), nullptr);
  EXPECT_EQ(ok(dispatcher, "set_conversation_workspace", {{"conversationId", id}, {"workspace", " /tmp/w "}}), nullptr);
  ojson listed = ok(dispatcher, "list_conversations");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], "Renamed");
  EXPECT_EQ(listed[0]["workspace"], "/tmp/w");

  // Deleting is true once and false after that, and reading a deleted conversation gives null and
  // no error.
  EXPECT_EQ(ok(dispatcher, "delete_conversation", {{"conversationId", id}}), true);
  EXPECT_EQ(ok(dispatcher, "delete_conversation", {{"conversationId", id}}), false);
  EXPECT_EQ(ok(dispatcher, "get_conversation", {{"conversationId", id}}), nullptr);
  EXPECT_EQ(ok(dispatcher, "list_conversations"), ojson::array());
}

// The request may be an object with named fields or an array with the fields by position. Trailing
// array elements may be left out, as in the two-element case, but five elements are one too many
// and an empty array is refused. A missing, null or blank title ends as "New chat" only where the
// request itself is valid.
TEST_F(StoreCommandsTest, CreateRequestForms) {
  struct Case {
    json request;
    std::string expected;  // title, or the error
  } cases[] = {
      {json{{"model", "m"}, {"title", "   "}}, "New chat"},
      {json{{"model", "m"}, {"title", nullptr}}, "New chat"},
      {json::array({"m", "Array title"}), "Array title"},
      {json::array({"m", nullptr, nullptr, nullptr, "x"}),
       "invalid args `request` for command `create_conversation`: invalid length 5, expected fewer elements in array"},
      {json::array(),
       "invalid args `request` for command `create_conversation`: invalid length 0, expected struct "
       "CreateConversationRequest with 4 elements"},
      {json{{"title", "t"}}, "invalid args `request` for command `create_conversation`: missing field `model`"},
      {json(3), "invalid args `request` for command `create_conversation`: invalid type: integer `3`, expected struct "
                "CreateConversationRequest"},
  };
  for (const auto& c : cases) {
    auto result = answer(dispatcher, "create_conversation", {{"request", c.request}});
    // One column serves both outcomes: the title is compared if the call succeeded and the error
    // text if it did not. The dumped request names the failing case.
    EXPECT_EQ(result ? (*result)["title"].get<std::string>() : result.error(), c.expected) << c.request.dump();
  }
}

// Follows one turn from opening to the activity log. The conversation starts without a title, and
// its model and runner in the final summary are those of the turn.
TEST_F(StoreCommandsTest, BeginAttachAppendGetAndTheActivityLogLine) {
  const std::string id = create();
  ojson reply = ok(dispatcher, "begin_turn", {{"conversationId", id},
                                 {"userContent", "  Fix the build\r\nplease"},
                                 {"model", "m2"},
                                 {"runner", "claude-code"},
                                 {"attachmentIds", nullptr}});
  // The list holds conversation ids, not turn ids, and must be empty again once append_turn has
  // finished the reply.
  EXPECT_EQ(ok(dispatcher, "running_turns"), ojson::array({id}));
  const std::string turn = reply["reply_id"];
  // Attaching works only for a turn that is open; an unknown turn id gives false.
  EXPECT_EQ(ok(dispatcher, "attach_cli_session", {{"turnId", turn}, {"sessionId", "cli-1"}}), true);
  EXPECT_EQ(ok(dispatcher, "attach_cli_session", {{"turnId", "other"}, {"sessionId", "cli-1"}}), false);

  // The user text here differs from the one given to begin_turn, and "done" is not a status that
  // is kept. The checks below show which of the values reach the stored rows.
  json request = {{"conversation_id", id},
                  {"user_content", "Fix the build"},
                  {"assistant_content", "Done."},
                  {"model", "m2"},
                  {"cost_total", 0.25},
                  {"input_tokens", 100},
                  {"output_tokens", 20},
                  {"cache_read_tokens", 5},
                  {"reasoning_tokens", 7},
                  {"turn_id", turn},
                  {"cost_basis", "billed"},
                  {"duration_ms", 1500},
                  {"items", json::array({json{{"kind", "text"}, {"text", "Done."}}})},
                  {"subagents", json::array()},
                  {"runner", "claude-code"},
                  {"status", "done"},
                  {"error", "ignored without a kept status"}};
  ojson summary = ok(dispatcher, "append_turn", {{"request", request}});
  scrub(summary);
  // The total of 125 tokens is 100 input, 20 output and 5 cache read; the 7 reasoning tokens are
  // not added. The whole 0.25 falls under billed_cost because of the cost basis. The workspace is
  // null since create() sent none.
  EXPECT_EQ(summary.dump(),
            R"({"runner":"claude-code","id":"<id>","title":"Fix the build","model":"m2","created_at":"<time>",)"
            R"("updated_at":"<time>","message_count":2,"unpriced_messages":0,"billed_cost":0.25,"plan_cost":0.0,)"
            R"("local_cost":0.0,"unrecorded_cost":0.0,"total_tokens":125,"total_time_ms":1500,)"
            R"("total_output_tokens":20,"workspace":null})");
  EXPECT_EQ(ok(dispatcher, "running_turns"), ojson::array());

  ojson detail = ok(dispatcher, "get_conversation", {{"conversationId", id}});
  scrub(detail);
  ASSERT_EQ(detail["messages"].size(), 2u);
  // The question keeps the text from begin_turn exactly, with its leading spaces and line break;
  // the shorter user_content of append_turn does not replace it.
  EXPECT_EQ(detail["messages"][0].dump(),
            R"({"id":"<id>","role":"user","content":"  Fix the build\r\nplease","created_at":"<time>","model":null,)"
            R"("runner":null,"cost_total":null,"input_tokens":0,"output_tokens":0,"cache_read_tokens":null,)"
            R"("cache_write_tokens":null,"cache_write_5m_tokens":null,"cache_write_1h_tokens":null,"calls":null,)"
            R"("generating_ms":null,"generated_tokens":null,"cli_session_id":null,"cost_basis":null,"cost_input":null,)"
            R"("cost_output":null,"cost_cache_read":null,"cost_cache_write":null,"duration_ms":0,"items":null,)"
            R"("subagents":null,"status":null,"error":null})");
  // The unkept status "done" reads back as null and takes the error text with it, and the empty
  // subagents list also reads back as null.
  EXPECT_EQ(detail["messages"][1].dump(),
            R"({"id":"<id>","role":"assistant","content":"Done.","created_at":"<time>","model":"m2",)"
            R"("runner":"claude-code","cost_total":0.25,"input_tokens":100,"output_tokens":20,"cache_read_tokens":5,)"
            R"("cache_write_tokens":null,"cache_write_5m_tokens":null,"cache_write_1h_tokens":null,"calls":null,)"
            R"("generating_ms":null,"generated_tokens":null,"cli_session_id":null,"cost_basis":"billed",)"
            R"("cost_input":null,"cost_output":null,"cost_cache_read":null,"cost_cache_write":null,"duration_ms":1500,)"
            R"("items":[{"kind":"text","text":"Done."}],"subagents":null,"status":null,"error":null})");

  // Parsing the whole file as one JSON value also proves that a single line was written, as a
  // second one would make the parse throw.
  ojson line = ojson::parse(test::read_file(temp / "turns.jsonl"));
  scrub(line);
  // The log has its own form: status is "ok" where the stored row has null, and reasoning_tokens
  // appears here although the summary does not count it. The message texts are not in it.
  EXPECT_EQ(line.dump(),
            R"({"at":"<time>","conversation_id":")" + id +
                R"(","model":"m2","runner":"claude-code","status":"ok","duration_ms":1500,"input_tokens":100,)"
                R"("output_tokens":20,"cache_read_tokens":5,"reasoning_tokens":7,"cost_total":0.25,"cost_basis":"billed"})");
}

// Covers an unknown conversation, an unknown turn in a conversation that does exist, and a request
// that lacks a required field. Each must be refused with its exact text, and the existing
// conversation must stay without messages.
TEST_F(StoreCommandsTest, TurnFailures) {
  const std::string id = create("Kept");
  struct Case {
    const char* name;
    json args;
    std::string error;
  } cases[] = {
      {"begin_turn", {{"conversationId", "missing"}, {"userContent", "x"}, {"model", "m"}},
       "conversation not found: missing"},
      {"append_turn",
       {{"request",
         {{"conversation_id", id}, {"user_content", "u"}, {"assistant_content", "a"}, {"model", "m"},
          {"input_tokens", 1}, {"output_tokens", 1}, {"duration_ms", 1}, {"turn_id", "elsewhere"}}}},
       "no open turn elsewhere to finish"},
      {"append_turn", {{"request", {{"conversation_id", id}}}},
       "invalid args `request` for command `append_turn`: missing field `user_content`"},
  };
  for (const auto& c : cases) {
    auto result = answer(dispatcher, c.name, c.args);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error);
  }
  // Nothing was written by the refused calls.
  EXPECT_EQ(ok(dispatcher, "get_conversation", {{"conversationId", id}})["messages"].size(), 0u);
}

// A reply the history could not take (here a full disk) is kept by the core and takes its place
// before the next turn's rows.
TEST_F(StoreCommandsTest, AReplyRefusedByAFullDiskIsSavedBeforeTheNextTurn) {
  const std::string id = create("Kept");
  const json begin = {{"conversationId", id}, {"userContent", "question"}, {"model", "m"}};
  // The turn is opened while there is still room, so that only the finishing write can fail.
  const std::string turn = ok(dispatcher, "begin_turn", begin)["reply_id"];
  const json request = {{"conversation_id", id}, {"user_content", "question"}, {"assistant_content", std::string(200000, 'a')},
                        {"model", "m"}, {"input_tokens", 1}, {"output_tokens", 1}, {"duration_ms", 1}, {"turn_id", turn}};
  {
    // The inner block lets go of the connection before append_turn runs, since the command needs
    // the same database.
    auto connection = state->db.lock();
    ASSERT_TRUE(connection);
    // SQLite does not lower this limit below the current size of the file, so asking for one page
    // freezes the file at the size it has. The 200000-character reply then needs pages that cannot
    // be added.
    ASSERT_TRUE((*connection)->exec("PRAGMA max_page_count = 1"));
  }
  EXPECT_EQ(answer(dispatcher, "append_turn", {{"request", request}}).error(),
            "finish assistant message: database or disk is full");
  // Room must be back before the next begin_turn, because that call is what writes the kept reply.
  ASSERT_TRUE((**state->db.lock()).exec("PRAGMA max_page_count = 1073741823"));
  ok(dispatcher, "begin_turn", begin);
  ojson messages = ok(dispatcher, "get_conversation", {{"conversationId", id}})["messages"];
  // Two questions and two replies. The first reply must sit at index 1, ahead of the second
  // question, with its full text and a null status, which marks it as finished and not as
  // interrupted by the new turn.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1]["content"], std::string(200000, 'a'));
  EXPECT_EQ(messages[1]["status"], nullptr);
  EXPECT_EQ(messages[3]["status"], "running");
}

// A kept reply is saved at quit once the disk has space again, without another turn.
TEST_F(StoreCommandsTest, AKeptReplyIsInTheHistoryAfterAQuitOnceSpaceCameBack) {
  const std::string id = create("Kept at quit");
  const json begin = {{"conversationId", id}, {"userContent", "question"}, {"model", "m"}};
  const std::string turn = ok(dispatcher, "begin_turn", begin)["reply_id"];
  const json request = {{"conversation_id", id}, {"user_content", "question"}, {"assistant_content", std::string(200000, 'b')},
                        {"model", "m"}, {"input_tokens", 1}, {"output_tokens", 1}, {"duration_ms", 1}, {"turn_id", turn}};
  ASSERT_TRUE((**state->db.lock()).exec("PRAGMA max_page_count = 1"));
  // The refusal is asserted because a reply that had been stored at once would leave nothing for
  // the quit to save.
  ASSERT_FALSE(answer(dispatcher, "append_turn", {{"request", request}}));
  ASSERT_TRUE((**state->db.lock()).exec("PRAGMA max_page_count = 1073741823"));
  // Ending the sessions is the only step between the return of space and the check, so a saved
  // reply must have been written by it.
  end_all_sessions(*state);
  // The file is opened afresh and read with plain SQL, so the check rests on what is in the
  // database and not on anything the state still holds in memory.
  auto reopened = store::open_db_with_key(temp / "quarro.db", std::nullopt);
  ASSERT_TRUE(reopened) << reopened.error();
  // The reply's row has the turn id as its own id. COALESCE turns a null status into the text
  // 'NULL', so it can be told from an empty string when read as text.
  auto row = reopened->prepare("SELECT content, COALESCE(status, 'NULL') FROM messages WHERE id=?1");
  ASSERT_TRUE(row);
  row->bind(1, std::string_view(turn));
  ASSERT_TRUE(*row->step());
  // Comparing inside EXPECT_TRUE keeps 200000 characters out of the failure output.
  EXPECT_TRUE(row->column_text(0) == std::string(200000, 'b')) << "the reply is not in the history";
  EXPECT_EQ(row->column_text(1), "NULL") << "the quit closed the open turn and the reply was never saved";
}

// Both calls are sent before either is waited for, and which one is handled first is not fixed.
// The checks therefore count statuses and do not look at positions.
TEST_F(StoreCommandsTest, TwoConcurrentBeginsAreBothAnswered) {
  const std::string id = create();
  auto first = call(dispatcher, "begin_turn", json{{"conversationId", id}, {"userContent", "a"}, {"model", "m"}});
  auto second = call(dispatcher, "begin_turn", json{{"conversationId", id}, {"userContent", "b"}, {"model", "m"}});
  // The time limit turns a call that is never answered into a failed assertion before get() would
  // block on it.
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  ojson messages = ok(dispatcher, "get_conversation", {{"conversationId", id}})["messages"];
  ASSERT_EQ(messages.size(), 4u);
  // The later begin interrupted the earlier reply; the rows took four distinct places.
  int running = 0, interrupted = 0;
  // User rows have a null status and match neither test, so only the two replies are counted.
  for (const auto& m : messages) {
    if (m["status"] == "running") ++running;
    if (m["status"] == "interrupted") ++interrupted;
  }
  EXPECT_EQ(running, 1);
  EXPECT_EQ(interrupted, 1);
}

// Ids of a list of messages, in order.
std::vector<std::string> ids_of(const ojson& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m["id"]);
  return out;
}

// Builds four finished turns with different costs, then reads them in pages and checks both the
// messages and the totals for what comes before each page.
TEST_F(StoreCommandsTest, PagesReadTheLatestMessagesFirstAndCountWhatIsLeftBefore) {
  const std::string id = create();
  // No turn_id is sent, so each call stores a question and its reply without a begin_turn. The
  // given fields replace the defaults of the same name.
  const auto append = [&](json fields) {
    json request = {{"conversation_id", id}, {"user_content", "u"}, {"assistant_content", "a"}, {"model", "m"},
                    {"input_tokens", 0}, {"output_tokens", 0}, {"duration_ms", 1}};
    request.update(fields);
    ok(dispatcher, "append_turn", {{"request", request}});
  };
  const json agent = {{"agent_tool_use_id", "t0"}, {"name", "scout"}, {"cost_basis", "billed"},
                      {"cost", {{"input_cost", 0.2}, {"output_cost", 0.3}, {"total", 0.5}}}};
  // This agent counts twice in the totals: as one unpriced agent for its own unrecorded cost, and
  // with the 0.2 of its fold under the plan cost.
  const json unpriced_folded = {
      {"agent_tool_use_id", "t1"}, {"name", "scout"}, {"cost_basis", "unrecorded"},
      {"fold", {{"model", "f"}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}, {"cost_basis", "api_equivalent"},
                {"cost", {{"input_cost", 0.1}, {"output_cost", 0.1}, {"total", 0.2}}}}}};
  append({{"cost_total", 0.0}, {"cost_basis", "own_hardware"}, {"input_tokens", 10}, {"output_tokens", 1},
          {"cache_read_tokens", 100}, {"subagents", json::array({agent})}});
  append({{"cost_total", 0.1}, {"cost_basis", "billed"}, {"input_tokens", 20}, {"output_tokens", 2},
          {"subagents", json::array({unpriced_folded})}});
  append({{"cost_total", 0.3}, {"cost_basis", "billed"}, {"input_tokens", 30}, {"output_tokens", 3},
          {"cache_read_tokens", 7}});
  append({{"cost_total", 0.4}, {"cost_basis", "api_equivalent"}, {"input_tokens", 40}, {"output_tokens", 4}});
  // The full read is the reference for ids, order, message form and the conversation summary.
  const ojson whole = ok(dispatcher, "get_conversation", {{"conversationId", id}});
  const auto all = ids_of(whole["messages"]);  // u0 a0 u1 a1 u2 a2 u3 a3
  ASSERT_EQ(all.size(), 8u);

  // A missing "before" is left out of the arguments, while a missing limit is sent as null.
  const auto page = [&](std::optional<std::string> before, json limit) {
    json args = {{"conversationId", id}, {"limit", limit}};
    if (before) args["before"] = *before;
    return ok(dispatcher, "get_conversation_page", args);
  };
  struct Case {
    const char* name;
    std::optional<std::string> before;
    json limit;
    std::vector<std::string> messages;
    // Null here means the totals are not checked for that case.
    const char* earlier;
  } cases[] = {
      {"the latest", std::nullopt, 3, {all[5], all[6], all[7]},
       R"({"messages":5,"assistant_turns":2,"tokens":133,"cache_read_tokens":100,"own_hardware_only":false,)"
       R"("subagent_billed":0.5,"subagent_plan":0.2,"subagent_unpriced":1})"},
      {"older", all[5], 3, {all[2], all[3], all[4]},
       R"({"messages":2,"assistant_turns":1,"tokens":111,"cache_read_tokens":100,"own_hardware_only":true,)"
       R"("subagent_billed":0.5,"subagent_plan":0.0,"subagent_unpriced":0})"},
      {"the oldest", all[2], 3, {all[0], all[1]},
       R"({"messages":0,"assistant_turns":0,"tokens":0,"cache_read_tokens":0,"own_hardware_only":true,)"
       R"("subagent_billed":0.0,"subagent_plan":0.0,"subagent_unpriced":0})"},
      {"before the first", all[0], 3, {},
       R"({"messages":0,"assistant_turns":0,"tokens":0,"cache_read_tokens":0,"own_hardware_only":true,)"
       R"("subagent_billed":0.0,"subagent_plan":0.0,"subagent_unpriced":0})"},
      {"no count asked for", std::nullopt, nullptr, all, nullptr},
      {"a count of none still reads one", std::nullopt, 0, {all[7]}, nullptr},
      {"a count past the bound", std::nullopt, 1u << 30, all, nullptr},
      {"a before that is no message of it", create(), 3, {}, nullptr},
  };
  for (const auto& c : cases) {
    const ojson answer = page(c.before, c.limit);
    // Within a page the messages run from oldest to newest, the same order as in the full
    // conversation.
    EXPECT_EQ(ids_of(answer["messages"]), c.messages) << c.name;
    // The summary always describes the whole conversation, however few messages the page holds.
    EXPECT_EQ(answer["conversation"], whole["conversation"]) << c.name;
    if (c.earlier) {
      EXPECT_EQ(answer["earlier"].dump(), c.earlier) << c.name;
    }
    // Each message in the very form get_conversation gives it.
    for (const auto& m : answer["messages"]) {
      const auto at = std::ranges::find(all, m["id"].get<std::string>()) - all.begin();
      EXPECT_EQ(m, whole["messages"][at]) << c.name;
    }
  }
  EXPECT_EQ(ok(dispatcher, "get_conversation_page", {{"conversationId", "missing"}}), nullptr);
}

// A page has a bound on its text as well as on its count. With only four messages stored, the
// limit of 50 cannot be what ends this one.
TEST_F(StoreCommandsTest, APageStopsOnceItsTextPassesTheByteBound) {
  const std::string id = create();
  // Three MiB per reply: one of them stays within the bound and two together pass it.
  const std::string long_text(3u << 20, 'x');
  for (int i = 0; i < 2; ++i)
    ok(dispatcher, "append_turn",
       {{"request", {{"conversation_id", id}, {"user_content", "u"}, {"assistant_content", long_text},
                     {"model", "m"}, {"input_tokens", 0}, {"output_tokens", 0}, {"duration_ms", 1}}}});
  const ojson answer = ok(dispatcher, "get_conversation_page", {{"conversationId", id}, {"limit", 50}});
  // The second long reply passes the bound: it is the page's last; the first question is left.
  ASSERT_EQ(answer["messages"].size(), 3u);
  // Reading goes backwards through the second reply and its question to the first reply. That
  // reply is still given in full, not cut, although it is the one that passes the bound.
  EXPECT_EQ(answer["messages"][0]["content"].get<std::string>().size(), long_text.size());
  EXPECT_EQ(answer["earlier"]["messages"], 1);
}

}  // namespace
}  // namespace quarro::app
