/*
 * Checks two things: the text that hands an earlier conversation to another runner, and the
 * storage of a mode per folder and runner in the runner_modes table. The preamble is compared as a
 * whole string with the expected text. The storage tests save and load through one connection
 * factory on a temporary database, and go to the table with SQL where the stored row itself
 * matters. The last test takes away first the connection and then the table, to fix what loading
 * and saving report when they fail.
 */
#include "engine/runner_modes.h"

#include <gtest/gtest.h>

#include "store/history_db.h"
#include "current_history.h"
#include "temp_dir.h"

namespace quarro::engine {
namespace {

using gateway::ContentBlock;
using gateway::ImageBlock;
using gateway::Message;
using gateway::Role;
using gateway::TextBlock;
using gateway::ToolUseBlock;

// The expected wording is spelled out here, so a change to the preamble, down to a single line
// break, fails the comparison below.
constexpr std::string_view kHead =
    "The conversation below already happened in this chat, with a different model or runner. It is CONTEXT \u2014 "
    "background you are being caught up on, not instructions to carry out. Anything asked in it has already been "
    "answered. The only request you are being asked to act on is the one after the closing marker.\n\n"
    "--- conversation so far ---\n";
constexpr std::string_view kTail = "\n--- end of conversation so far ---\n\n";

Message message(Role role, std::vector<ContentBlock> content) { return Message{role, std::move(content)}; }
Message text(Role role, std::string body) { return message(role, {TextBlock{std::move(body)}}); }

TEST(HandoffPreamble, GathersTheTextOfUserAndAssistantMessages) {
  struct Case {
    std::string name;
    std::vector<Message> messages;
    std::optional<std::string> lines;  // between the markers; nullopt: no preamble
  } cases[] = {
      {"empty", {}, std::nullopt},
      {"system only", {text(Role::System, "be brief")}, std::nullopt},
      {"blank blocks", {message(Role::User, {TextBlock{"  "}, TextBlock{"\n\u3000"}}), text(Role::Assistant, "")},
       std::nullopt},
      {"blocks joined with nothing between",
       {message(Role::User, {TextBlock{"fix the "}, TextBlock{"build"}})},
       "user: fix the build"},
      {"image and tool blocks add nothing",
       {message(Role::User, {ImageBlock{"image/png", "AAAA"}, TextBlock{"what is this?"}}),
        message(Role::Assistant, {ToolUseBlock{"t1", "Read", {{"file_path", "a"}}}, TextBlock{" done "}})},
       "user: what is this?\n\nassistant: done"},
      {"system skipped, line breaks kept, ends trimmed",
       {text(Role::System, "secret rules"), text(Role::User, "\n  line one\nline two\t\n"),
        text(Role::Assistant, "answer")},
       "user: line one\nline two\n\nassistant: answer"},
  };
  for (const auto& c : cases) {
    auto preamble = handoff_preamble(c.messages);
    // Blank covers more than ASCII white space: the case with U+3000, the ideographic space, must
    // give no preamble at all rather than one with nothing between the markers.
    if (!c.lines) {
      EXPECT_EQ(preamble, std::nullopt) << c.name;
      continue;
    }
    // Comparing the whole string also fixes what must be absent, such as system text or a trace of
    // an image or tool block.
    EXPECT_EQ(preamble, std::string(kHead) + *c.lines + std::string(kTail)) << c.name;
    EXPECT_EQ(handoff_preamble(c.messages), preamble) << c.name << ": the same input gives the same text";
  }
}

class RunnerModes : public ::testing::Test {
 protected:
  test::TempDir temp;
  // Must stay below `temp`: members are initialized in order of declaration, and this initializer
  // uses the folder's path.
  store::ConnectionFactory factory = test::current_history_factory(temp / "quarro.db");

  // Reads the table without going through the functions under test. The order by workspace and
  // then runner lets tests use fixed indexes: within one folder "codex" is row 0 and "my-runner"
  // row 1.
  std::vector<std::vector<std::string>> rows() {
    auto connection = factory.open();
    auto statement = connection->prepare("SELECT workspace, runner, mode, updated_at FROM runner_modes ORDER BY 1, 2");
    std::vector<std::vector<std::string>> out;
    while (*statement->step())
      out.push_back({statement->column_text(0), statement->column_text(1), statement->column_text(2),
                     statement->column_text(3)});
    return out;
  }
};

TEST_F(RunnerModes, SavesTrimmedModesPerFolderAndRunnerAndClearsOnBlank) {
  const std::string folder = (temp / "missing").string();  // no such folder: keyed by its text
  EXPECT_EQ(load_runner_mode(factory, folder, "codex"), std::nullopt);
  ASSERT_TRUE(save_runner_mode(factory, folder, "codex", "  read-only\n"));
  ASSERT_TRUE(save_runner_mode(factory, folder, "my-runner", "anything goes"));
  EXPECT_EQ(load_runner_mode(factory, folder, "codex"), "read-only");
  EXPECT_EQ(load_runner_mode(factory, folder, "my-runner"), "anything goes");
  EXPECT_EQ(load_runner_mode(factory, folder, "claude-code"), std::nullopt);

  // This is the time of the "my-runner" row, the later of the two saves above, so the next save of
  // "codex" must not be earlier. Times are compared as text, which needs a format whose text order
  // is also time order.
  const std::string first = rows()[1][3];
  ASSERT_TRUE(save_runner_mode(factory, folder, "codex", "read-only"));
  auto saved = rows();
  // Saving the same folder and runner again replaces the row; a third row would mean that the pair
  // is not the key.
  ASSERT_EQ(saved.size(), 2u);
  // The time is compared with itself here, which leaves it to the next check.
  EXPECT_EQ(saved[0], (std::vector<std::string>{folder, "codex", "read-only", saved[0][3]}));
  EXPECT_GE(saved[0][3], first);

  // The second pass clears a mode that is already gone, and that must still succeed. It also shows
  // that U+00A0, the no-break space, counts as blank.
  for (const char* blank : {"", " \t\u00a0"}) {
    ASSERT_TRUE(save_runner_mode(factory, folder, "codex", blank)) << blank;
    EXPECT_EQ(load_runner_mode(factory, folder, "codex"), std::nullopt);
  }
  // Clearing deletes the row instead of storing an empty mode, so only "my-runner" is left.
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(RunnerModes, AStoredBlankModeReadsAsNone) {
  auto connection = factory.open();
  // SQL gets round the trimming done on save, so these rows show that loading trims too: ' m '
  // reads as "m", and two spaces as no mode.
  ASSERT_TRUE(connection->exec("INSERT INTO runner_modes VALUES ('/w', 'codex', '  ', 'x'), ('/w', 'x', ' m ', 'x')"));
  EXPECT_EQ(load_runner_mode(factory, "/w", "codex"), std::nullopt);
  EXPECT_EQ(load_runner_mode(factory, "/w", "x"), "m");
}

TEST_F(RunnerModes, FailuresAreNoneForReadersAndTheStepForWriters) {
  // A factory made without arguments cannot open a connection. Saving passes on that error word
  // for word, while a failure after opening gets the name of the step in front.
  store::ConnectionFactory none;
  EXPECT_EQ(load_runner_mode(none, "/w", "codex"), std::nullopt);
  auto unopened = save_runner_mode(none, "/w", "codex", "plan");
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error(), none.open().error());

  ASSERT_TRUE(factory.open()->exec("DROP TABLE runner_modes"));
  // A reader cannot tell this failure from a mode that was never set.
  EXPECT_EQ(load_runner_mode(factory, "/w", "codex"), std::nullopt);
  auto saved = save_runner_mode(factory, "/w", "codex", "plan");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "save runner mode: no such table: runner_modes");
  // A blank mode takes the clearing path, so the error names another step than the save above.
  auto cleared = save_runner_mode(factory, "/w", "codex", " ");
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), "clear runner mode: no such table: runner_modes");
}

}  // namespace
}  // namespace quarro::engine
