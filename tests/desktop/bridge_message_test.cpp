/*
 * Pins down the text that crosses between page and host in both directions. Incoming messages are
 * parsed into a command name and an arguments object, or refused with an exact error text.
 * Outgoing events become a line of script whose name and payload must stay inside string literals.
 */
#include "desktop/bridge_message.h"

#include <gtest/gtest.h>

#include "nested_json.h"

namespace quarro::desktop {
namespace {

TEST(BridgeMessage, ReadsNameAndArgumentsAndRefusesAnythingElse) {
  auto full = parse_bridge_message(R"({"cmd":"ping","args":{"value":"x"}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->name, "ping");
  EXPECT_EQ(full->args["value"], "x");
  // Absent and null arguments both become an empty object, so a command handler can look up fields
  // without testing for null first.
  for (const char* no_args : {R"({"cmd":"ping"})", R"({"cmd":"ping","args":null})"}) {
    auto parsed = parse_bridge_message(no_args);
    ASSERT_TRUE(parsed) << no_args;
    EXPECT_TRUE(parsed->args.is_object() && parsed->args.empty()) << no_args;
  }
  for (const char* bad : {"", "not json", "[]", R"({"args":{}})", R"({"cmd":7})", "\"ping\""})
    EXPECT_EQ(parse_bridge_message(bad).error(), "unreadable bridge message: expected {\"cmd\", \"args\"}") << bad;
}

TEST(BridgeMessage, NestingTooDeepIsRefusedWhenRead) {
  const std::string deep = test::nested_json();
  // The deep value sits once inside args and once in an unrelated field, so the limit has to cover
  // the whole message.
  for (const std::string& text : {R"({"cmd":"ping","args":)" + deep + "}", R"({"cmd":"ping","args":{"value":"x"},"id":)" + deep + "}"})
    EXPECT_EQ(parse_bridge_message(text).error(), "unreadable bridge message: expected {\"cmd\", \"args\"}");
}

TEST(BridgeMessage, RepeatedKeysAndNulBytesMakeTheMessageUnreadable) {
  EXPECT_EQ(parse_bridge_message(R"({"cmd":"ping","cmd":"list_conversations"})").error(),
            "unreadable bridge message: duplicate field `cmd`");
  EXPECT_EQ(parse_bridge_message(R"({"cmd":"ping","args":{"value":"a","value":"b"}})").error(),
            "unreadable bridge message: duplicate field `value`");
  using namespace std::string_view_literals;
  // The sv suffix keeps the bytes after the NUL. As a C string the text would end there and leave
  // a valid ping message.
  EXPECT_EQ(parse_bridge_message("{\"cmd\":\"ping\"}\0{\"cmd\":7}"sv).error(),
            "unreadable bridge message: NUL byte in the text");
  EXPECT_EQ(parse_bridge_message("{\"cmd\":\"pi\0ng\"}"sv).error(), "unreadable bridge message: NUL byte in the text");
}

TEST(EventScript, NameAndPayloadTravelAsStringLiterals) {
  // The payload is serialized to JSON and that text is then quoted again, so a quote inside the
  // value ends up as \\\" in the script. ordered_json keeps "text" ahead of "n", which the exact
  // comparison relies on.
  nlohmann::ordered_json payload = {{"text", "</script>\"); alert(1); (\""}, {"n", 1}};
  std::string script = event_script("harness-stream-event\"); evil(\"", payload);
  EXPECT_EQ(script,
            R"(window.__quarro_event && window.__quarro_event("harness-stream-event\"); evil(\"", )"
            R"("{\"text\":\"</script>\\\"); alert(1); (\\\"\",\"n\":1}");)");
}

}  // namespace
}  // namespace quarro::desktop
