/*
 * Checks the prepared answers that stand in for file dialogs, which are handed out one per call,
 * and the escaping of notification text.
 */
#include "desktop/scripted_dialogs.h"

#include <gtest/gtest.h>

namespace quarro::desktop {
namespace {

using nlohmann::json;

TEST(ScriptedDialogs, AnswersInOrderShapedForTheDialogThenRunsOut) {
  // next(true) wants a list and next(false) a single path: a lone path is wrapped, a list gives
  // its first entry, and an empty list becomes null. The sixth call finds no answer left and
  // returns nullopt, which differs from a null answer.
  auto dialogs = ScriptedDialogs::parse(R"(["/tmp/a.png", ["/tmp/b.png", "/tmp/c.txt"], null, "/tmp/d", []])");
  ASSERT_TRUE(dialogs) << dialogs.error();
  EXPECT_EQ(dialogs->next(true), json::array({"/tmp/a.png"}));
  EXPECT_EQ(dialogs->next(false), json("/tmp/b.png"));
  EXPECT_EQ(dialogs->next(true), json(nullptr));
  EXPECT_EQ(dialogs->next(false), json("/tmp/d"));
  EXPECT_EQ(dialogs->next(false), json(nullptr));
  EXPECT_EQ(dialogs->next(false), std::nullopt);
}

TEST(ScriptedDialogs, RefusesAnythingButAListOfAnswers) {
  for (const char* bad : {"", "not json", R"("/tmp/a")", R"({"a":1})", "[1]", R"([["/a", 2]])", "[{}]"})
    EXPECT_FALSE(ScriptedDialogs::parse(bad)) << bad;
  EXPECT_TRUE(ScriptedDialogs::parse("[]"));
}

TEST(NotificationBody, MarkupShowsAsText) {
  EXPECT_EQ(notification_body(R"(Delete <a href="http://x">this</a> & <img src="y">?)"),
            "Delete &lt;a href=&quot;http://x&quot;&gt;this&lt;/a&gt; &amp; &lt;img src=&quot;y&quot;&gt;?");
  EXPECT_EQ(notification_body("plain words"), "plain words");
  EXPECT_EQ(notification_body(""), "");
}

}  // namespace
}  // namespace quarro::desktop
