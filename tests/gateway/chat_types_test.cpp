// The command bridge's JSON forms of chat requests, messages and replies.
#include <gtest/gtest.h>

#include "base/json.h"
#include "gateway/chat_types.h"

namespace quarro::gateway {
namespace {

// The text has to be valid JSON: the check on the parse does not stop the test, and the value is
// dereferenced straight after it. An error that comes back is therefore the one read_chat_request
// reports, even for a repeated member, which the parse lets through.
std::expected<ChatRequest, std::string> read(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text;
  return read_chat_request(*value);
}

// The unknown member `extra` is passed over without an error, the two flags and the tool list fall
// back to false and empty when absent, and a plain string as content becomes a list of one text
// block.
TEST(ChatRequestJson, Defaults) {
  auto r = read(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"extra":1})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->stream);
  EXPECT_FALSE(r->cache_prompt);
  EXPECT_TRUE(r->tools.empty());
  EXPECT_FALSE(r->system || r->temperature || r->max_tokens || r->prefill || r->tool_choice || r->parallel_tool_calls);
  EXPECT_EQ(r->messages, (std::vector<Message>{Message{Role::User, {TextBlock{"hi"}}}}));
}

TEST(ChatRequestJson, AcceptedAndRefused) {
  struct Case {
    const char* extra;  // members added after model and messages
    std::optional<std::string> error;
  };
  // Null stands for absence in the four optional members of the first row, but `stream` and
  // `tools` refuse it although both may be left out. The limit on `max_tokens` is checked in two
  // steps with different messages: -1 and 1.5 already fail as u64, while 4294967296, one more than
  // the accepted 4294967295, fits u64 and fails as u32.
  const std::vector<Case> cases{
      {R"("system":null,"prefill":null,"tool_choice":null,"parallel_tool_calls":null)", std::nullopt},
      {R"("temperature":1,"max_tokens":4294967295,"tool_choice":{"any":null})", std::nullopt},
      {R"("stream":null)", "invalid type: null, expected a boolean"},
      {R"("tools":null)", "invalid type: null, expected a sequence"},
      {R"("max_tokens":1.5)", "invalid type: floating point `1.5`, expected u64"},
      {R"("max_tokens":-1)", "invalid value: integer `-1`, expected u64"},
      {R"("max_tokens":4294967296)", "invalid value: integer `4294967296`, expected u32"},
      {R"("tool_choice":"required")", "unknown variant `required`, expected one of `auto`, `any`, `none`"},
      {R"("model":"again")", "duplicate field `model`"},
  };
  for (const auto& c : cases) {
    // The case's members are spliced in after a comma, so `extra` must hold at least one member
    // and no trailing comma.
    auto r = read(std::string(R"({"model":"m","messages":[],)") + c.extra + "}");
    if (c.error) {
      ASSERT_FALSE(r) << c.extra;
      EXPECT_EQ(r.error(), *c.error) << c.extra;
    } else {
      EXPECT_TRUE(r) << c.extra << ": " << r.error();
    }
  }
  // An integer in the JSON is accepted for the temperature and read as the float 1.0.
  auto t = read(R"({"model":"m","messages":[],"temperature":1})");
  EXPECT_EQ(t->temperature, 1.0f);
}

TEST(MessageJson, ContentForms) {
  struct Case {
    const char* message;
    std::optional<const char*> written;  // nullopt: refused
  };
  // A string stays a string and a list stays a list, even when empty. A role given as
  // `{"assistant":null}` is written back as the plain name, an absent signature comes out as null
  // and an absent is_error as false. The keys of a tool's input come out sorted at both levels, so
  // b, a becomes a, b. The last three rows are refused: an unknown role, a number as content and a
  // block without a type.
  const std::vector<Case> cases{
      {R"({"role":"user","content":""})", R"({"role":"user","content":""})"},
      {R"({"role":"user","content":[]})", R"({"role":"user","content":[]})"},
      {R"({"role":{"assistant":null},"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})",
       R"({"role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})"},
      {R"({"role":"user","content":[{"type":"image","media_type":"image/png","data":"AA"}]})",
       R"({"role":"user","content":[{"type":"image","media_type":"image/png","data":"AA"}]})"},
      {R"({"role":"user","content":[{"type":"thinking","text":"t"},{"type":"tool_result","tool_use_id":"i","content":"c"}]})",
       R"({"role":"user","content":[{"type":"thinking","text":"t","signature":null},{"type":"tool_result","tool_use_id":"i","content":"c","is_error":false}]})"},
      {R"({"role":"user","content":[{"type":"tool_use","id":"i","name":"n","input":{"b":{"d":1,"c":2},"a":0}}]})",
       R"({"role":"user","content":[{"type":"tool_use","id":"i","name":"n","input":{"a":0,"b":{"c":2,"d":1}}}]})"},
      {R"({"role":"tool","content":"x"})", std::nullopt},
      {R"({"role":"user","content":5})", std::nullopt},
      {R"({"role":"user","content":[{"text":"no type"}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    // The message is wrapped in brackets because the reading under test is that of a whole message
    // list.
    auto parsed = parse_json(std::string("[") + c.message + "]");
    ASSERT_TRUE(parsed);
    auto messages = read_value<std::vector<Message>>(*parsed);
    if (!c.written) {
      EXPECT_FALSE(messages) << c.message;
      continue;
    }
    ASSERT_TRUE(messages) << c.message << ": " << messages.error();
    EXPECT_EQ(to_json_text(message_to_json(messages->front())), *c.written);
  }
  auto no_type = parse_json(R"({"role":"user","content":[{"text":"x"}]})");
  // A bad block inside a list is reported by its own error, whereas content that is neither a
  // string nor a list, as in the next check, gets the general message that no form matched.
  EXPECT_EQ(read_value<std::vector<Message>>(nlohmann::json::array({*no_type})).error(), "missing field `type`");
  auto number = parse_json(R"([{"role":"user","content":5}])");
  EXPECT_EQ(read_value<std::vector<Message>>(*number).error(), "data did not match any variant of untagged enum Repr");
}

TEST(ChatResponseJson, TimingOnlyWhenPresent) {
  ChatResponse r;
  r.model = "m";
  r.content = "hi";
  r.blocks = {TextBlock{"hi"}};
  r.provider = ProviderKind::openai();
  // Comparing the whole text proves that an unset timing leaves out its key, unlike the unset
  // token counts in usage, which are written as null. It also fixes the order of the members and
  // the default stop reason `end_turn`.
  EXPECT_EQ(to_json_text(chat_response_to_json(r)),
            R"({"model":"m","content":"hi","blocks":[{"type":"text","text":"hi"}],"stop_reason":"end_turn","usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":null,"cache_write_tokens":null,"cache_write_5m_tokens":null,"cache_write_1h_tokens":null,"calls":null,"reasoning_tokens":null},"provider":"openai"})");
  // The first number is written as ttft_ms and the second as generation_ms. A search is enough
  // here because the rest of the text was compared above.
  r.timing = Timing{5, 7};
  EXPECT_NE(to_json_text(chat_response_to_json(r)).find(R"("timing":{"ttft_ms":5,"generation_ms":7})"), std::string::npos);
}

}  // namespace
}  // namespace quarro::gateway
