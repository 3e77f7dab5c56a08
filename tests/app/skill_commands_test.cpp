/*
 * Runs the skill commands through the dispatcher, as JSON requests, against a shared folder under
 * the home folder, the app's own skills folder and the workspace's folder. The first listing
 * approves what it finds in the first two, and repeats that until all of it could be saved. Skills
 * that arrive later or lie in the workspace are held until someone approves the digest a preview
 * gave. The tests change files, approvals and switches between commands and read the effect from
 * the next listing or expansion. Rows are looked at over a second connection, which sees only what
 * was committed.
 */
#include "app/skill_commands.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/bridge.h"
#include "app/command_table.h"
#include "app_fixture.h"
#include "base/sha256.h"
#include "base/task_runner.h"
#include "temp_dir.h"

namespace quarro::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

class SkillCommands : public ::testing::Test {
 protected:
  test::TempDir temp;
  // Expected paths are compared with the answers as text, so a link in the temporary folder's own
  // path could make one place look like two.
  fs::path base = fs::canonical(temp.path());
  fs::path home = base / "home";
  fs::path workspace = base / "project";
  // Set before the state is made, so that the shared folder is looked for under the temporary home
  // and not in the real one.
  test::ScopedEnv home_env{"HOME", home.string()};
  std::unique_ptr<AppState> state = make_test_state(temp);
  TaskRunner runner;
  // Declared last because it is handed the state and the runner, and so destroyed before both. The
  // launcher in the table does nothing and reports success, as no test here opens a link.
  Dispatcher dispatcher{*state, main_command_table([](std::string_view) { return std::expected<void, std::string>{}; }),
                        runner};

  fs::path shared_root() const { return home / ".claude/skills"; }
  fs::path user_root() const { return base / "skills"; }
  fs::path project_root() const { return workspace / ".claude/skills"; }

  static std::string skill_text(const std::string& name, const std::string& body = "Steps.\n") {
    return "---\nname: " + name + "\ndescription: does " + name + "\n---\n" + body;
  }
  // The folder may exist already, so a second call with the same name and root replaces the text
  // in place.
  static std::string write_skill(const fs::path& root, const std::string& name, const std::string& text) {
    fs::create_directories(root / name);
    test::write_file(root / name / "SKILL.md", text);
    return (root / name / "SKILL.md").string();
  }
  static std::string write_skill(const fs::path& root, const std::string& name) {
    return write_skill(root, name, skill_text(name));
  }

  // Listing is more than a read: while the baseline is due it also approves, so what is on disk at
  // the first call decides which skills start out approved.
  json list() { return ok(dispatcher, "list_skills", {{"workspace", workspace.string()}}); }
  // name -> [held, enabled, omitted_for_budget] of every listed skill.
  std::map<std::string, json> marks() {
    // Keyed by name, so the order of the listing is lost, and two skills with one name would leave
    // a single entry.
    std::map<std::string, json> out;
    // Named so that it outlives the loop over one of its members.
    const auto listing = list();
    for (const auto& skill : listing["skills"])
      out[skill["name"].get<std::string>()] =
          json::array({skill["held"], skill["enabled"], skill["omitted_for_budget"]});
    return out;
  }
  std::int64_t baseline_rows() {
    auto connection = state->connections.open();
    auto count = connection->prepare("SELECT COUNT(*) FROM skill_approval_baseline");
    // The step that fetches the row is taken inside this check, and the column can be read only
    // after it.
    EXPECT_TRUE(count && *count->step());
    return count->column_int64(0);
  }
  // Returns nothing because the ASSERT macros need a void function.
  void exec(const std::string& sql) {
    auto connection = state->connections.open();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->exec(sql));
  }
};

// In the order `marks` gives them; a null `held` means that nothing holds the skill back.
const json kOffered = json::array({nullptr, true, false});
// A held skill shows as not enabled too. One the person switched off differs by its null `held`.
const json kUnread = json::array({"unread", false, false});

TEST_F(SkillCommands, TheBaselineApprovesTheOwnFoldersOnceAndNeverTheWorkspace) {
  write_skill(shared_root(), "mine");
  write_skill(user_root(), "installed");
  write_skill(project_root(), "project");
  // Without a description the file is not listed, so the baseline passes it over. That is why it
  // counts as unread once it is mended below.
  write_skill(user_root(), "broken", "---\nname: broken\n---\n");
  EXPECT_EQ(marks(), (std::map<std::string, json>{{"mine", kOffered}, {"installed", kOffered}, {"project", kUnread}}));
  // The row records that the baseline was taken. It is what keeps the next listing from approving
  // `later`, although that skill lies in a folder the baseline covers.
  EXPECT_EQ(baseline_rows(), 1);

  // Later arrivals and mended files wait for the person; a withdrawn baseline approval stays withdrawn.
  write_skill(shared_root(), "later");
  write_skill(user_root(), "broken", skill_text("broken"));
  ASSERT_EQ(ok(dispatcher, "revoke_skill", {{"path", (shared_root() / "mine/SKILL.md").string()}}), json(nullptr));
  EXPECT_EQ(marks(), (std::map<std::string, json>{{"mine", kUnread},
                                                  {"later", kUnread},
                                                  {"installed", kOffered},
                                                  {"broken", kUnread},
                                                  {"project", kUnread}}));
  EXPECT_EQ(baseline_rows(), 1);
}

TEST_F(SkillCommands, TheBaselineStaysDueAfterAFailedSave) {
  write_skill(shared_root(), "first");
  write_skill(user_root(), "refused");
  write_skill(user_root(), "third");
  // The trigger makes one save in the middle fail. The approval of `first` is kept, `third` is
  // left held, and no baseline row is written, so the next listing tries again.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON skill_approvals WHEN NEW.name = 'refused' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_EQ(marks(), (std::map<std::string, json>{{"first", kOffered}, {"refused", kUnread}, {"third", kUnread}}));
  EXPECT_EQ(baseline_rows(), 0);

  exec("DROP TRIGGER refuse;");
  // Arrives while the baseline is still due, so it is approved along with the others. After a
  // finished baseline it would be held as unread.
  write_skill(user_root(), "fourth");
  EXPECT_EQ(marks(), (std::map<std::string, json>{
                         {"first", kOffered}, {"refused", kOffered}, {"third", kOffered}, {"fourth", kOffered}}));
  EXPECT_EQ(baseline_rows(), 1);
}

TEST_F(SkillCommands, ListsPreviewsApprovesSwitchesAndExpands) {
  write_skill(shared_root(), "mine", "---\nname: mine\ndescription: does mine\nallowed-tools: Read\nversion: 2\n---\nMine.\n");
  ok(dispatcher, "list_skills");  // takes the baseline
  const auto path = write_skill(project_root(), "deploy", skill_text("deploy", "\nShip it.\n"));

  auto listing = list();
  ASSERT_EQ(listing["skills"].size(), 2u);
  auto mine = listing["skills"][0];
  // The full digest has 64 hex digits; the listing shows the first 16 as `content_hash`.
  const auto digest = sha256_hex(test::read_file(shared_root() / "mine/SKILL.md"));
  // This value is not known in advance, so it is taken out before the whole object is compared.
  mine.erase("installed_at");
  EXPECT_EQ(mine, (json{{"name", "mine"},
                        {"description", "does mine"},
                        {"source", "shared"},
                        {"source_label", "your skills folder"},
                        {"path", (shared_root() / "mine/SKILL.md").string()},
                        {"allowed_tools", {"Read"}},
                        {"enabled", true},
                        {"omitted_for_budget", false},
                        {"held", nullptr},
                        {"manifest_key", (shared_root() / "mine/SKILL.md").string()},
                        {"version", "2"},
                        {"content_hash", digest.substr(0, 16)}}));
  EXPECT_EQ(listing["skills"][1]["held"], "unread");
  // The line for `mine` is 23 bytes long, three of them for the dash, so the estimate is (203 +
  // 23) / 4 = 56 in whole numbers. The held `deploy` adds nothing.
  EXPECT_EQ(listing["estimated_tokens"], (203 + std::string("- `mine` \u2014 does mine\n").size()) / 4);
  EXPECT_EQ(listing["searched"], (json{"(built into Quarro)", home.string() + "/.claude/skills", user_root().string(),
                                       project_root().string()}));

  const auto preview = ok(dispatcher, "preview_skill", {{"path", path}, {"workspace", workspace.string()}});
  const auto text = skill_text("deploy", "\nShip it.\n");
  // Comparing the dumped text checks the order of the keys as well as their values. The previewed
  // text is the whole file, front matter included, and the digest is taken over the same bytes.
  EXPECT_EQ(preview.dump(), ordered_json({{"name", "deploy"},
                                          {"source_label", "this project"},
                                          {"path", path},
                                          {"digest", sha256_hex(text)},
                                          {"fingerprint", sha256_hex(text).substr(0, 16)},
                                          {"text", text},
                                          {"truncated", false}})
                                .dump());
  const json args{{"workspace", workspace.string()}, {"name", "deploy"}};
  // A held skill is answered like one that does not exist, and the names offered instead leave it
  // out.
  EXPECT_EQ(answer(dispatcher, "expand_skill_command", args).error(),
            "There is no skill called `deploy`. Available: mine.");
  ASSERT_EQ(ok(dispatcher, "approve_skill", {{"path", path}, {"digest", preview["digest"]}, {"workspace", workspace.string()}}),
            json(nullptr));
  EXPECT_EQ(marks()["deploy"], kOffered);
  // Expansion drops the front matter and the blank line that opens the body: `\nShip it.\n` comes
  // back as `Ship it.\n`.
  EXPECT_EQ(ok(dispatcher, "expand_skill_command", args), json("Ship it.\n"));
  // Names are matched as sent, so a leading space finds nothing.
  EXPECT_FALSE(answer(dispatcher, "expand_skill_command", {{"workspace", workspace.string()}, {"name", " deploy"}}));

  // The switch is kept apart from the approval: `held` stays null while the skill is off, and
  // switching it on again needs no new approval.
  ASSERT_EQ(ok(dispatcher, "set_skill_enabled", {{"name", "deploy"}, {"enabled", false}}), json(nullptr));
  EXPECT_EQ(marks()["deploy"], json::array({nullptr, false, false}));
  EXPECT_EQ(answer(dispatcher, "expand_skill_command", args).error(),
            "There is no skill called `deploy`. Available: mine.");
  ok(dispatcher, "set_skill_enabled", {{"name", "deploy"}, {"enabled", true}});
  EXPECT_EQ(marks()["deploy"], kOffered);

  ASSERT_EQ(ok(dispatcher, "revoke_skill", {{"path", path}}), json(nullptr));
  // The second call finds no approval left to withdraw and still succeeds.
  ASSERT_EQ(ok(dispatcher, "revoke_skill", {{"path", path}}), json(nullptr));
  EXPECT_EQ(marks()["deploy"], kUnread);
}

TEST_F(SkillCommands, AnEditBetweenPreviewAndApprovalIsRefused) {
  const auto path = write_skill(project_root(), "deploy");
  const json where{{"path", path}, {"workspace", workspace.string()}};
  const auto first = ok(dispatcher, "preview_skill", where);
  test::write_file(path, skill_text("deploy", "Also delete the backups.\n"));
  // The digest ties an approval to the text that was shown. Passing the older preview plays a
  // person who read the file before the edit.
  auto approve = [&](const json& preview) {
    json args = where;
    args["digest"] = preview["digest"];
    return answer(dispatcher, "approve_skill", args);
  };
  EXPECT_EQ(approve(first).error(),
            path + " changed while you were reading it, so quarro has not approved it. Read it again \u2014 what you "
                   "saw is no longer what is on disk.");
  EXPECT_EQ(marks()["deploy"], kUnread);
  // A fresh preview carries the digest of the new bytes, so the same request now goes through.
  ASSERT_TRUE(approve(ok(dispatcher, "preview_skill", where)));
  EXPECT_EQ(marks()["deploy"], kOffered);
}

TEST_F(SkillCommands, AFileChangedAfterApprovalIsHeldAndNotExpanded) {
  const auto path = write_skill(shared_root(), "mine");
  ASSERT_EQ(marks()["mine"], kOffered);
  // Changed between the discovery and the read: expansion refuses the new bytes.
  test::write_file(path, skill_text("mine", "Something else.\n"));
  // The reason is `changed` and not `unread`, because an approval exists for this path but for
  // other bytes.
  EXPECT_EQ(marks()["mine"], json::array({"changed", false, false}));
  EXPECT_EQ(answer(dispatcher, "expand_skill_command", {{"workspace", nullptr}, {"name", "mine"}}).error(),
            "There is no skill called `mine`. Available: (none).");
}

TEST_F(SkillCommands, WithNoSkillsTheListingIsEmpty) {
  const auto listing = ok(dispatcher, "list_skills", {{"workspace", nullptr}});
  // With no skill to offer the estimate is 0, so the fixed part of 203 is counted only when there
  // is something to list. A null workspace leaves the project folder out of `searched`.
  EXPECT_EQ(listing.dump(), ordered_json({{"skills", json::array()},
                                          {"skipped", json::array()},
                                          {"omitted", json::array()},
                                          {"estimated_tokens", 0},
                                          {"token_budget", 2000},
                                          {"searched", {"(built into Quarro)", home.string() + "/.claude/skills",
                                                        user_root().string()}},
                                          {"approvals_readable", true}})
                                .dump());
}

TEST_F(SkillCommands, PreviewAndApproveNeedAFileDiscoveryStillFinds) {
  const auto path = write_skill(project_root(), "gone");
  const auto preview = ok(dispatcher, "preview_skill", {{"path", path}, {"workspace", workspace.string()}});
  // The digest sent below still matches the preview. The approval fails because the file is looked
  // for again, not taken from what the preview found.
  fs::remove_all(project_root() / "gone");
  const std::string not_offered =
      "quarro is not currently offering a skill from that file. Reopen Settings \u2014 it may have moved or been "
      "deleted.";
  EXPECT_EQ(answer(dispatcher, "approve_skill", {{"path", path}, {"digest", preview["digest"]}, {"workspace", workspace.string()}})
                .error(),
            not_offered);
  // Without the workspace its skills are not searched at all.
  write_skill(project_root(), "gone");
  EXPECT_EQ(answer(dispatcher, "preview_skill", {{"path", path}}).error(), not_offered);
  // `enabled` has no default: leaving it out is an error that names the key, not a silent switch.
  EXPECT_EQ(answer(dispatcher, "set_skill_enabled", {{"name", "x"}}).error(),
            "command set_skill_enabled missing required key enabled");
}

TEST_F(SkillCommands, AHistoryThatCannotBeOpenedIsTheWritersError) {
  AppState broken(base, store::ConnectionFactory(), store::SharedDb(store::Connection()));
  Dispatcher on_broken{broken, main_command_table([](std::string_view) { return std::expected<void, std::string>{}; }),
                       runner};
  write_skill(shared_root(), "mine");
  // Reading goes on without the history. The skill lies in a folder the baseline would approve,
  // but with approvals unreadable it is held as unread, while the writing commands below return
  // the error.
  const auto listing = ok(on_broken, "list_skills");
  EXPECT_EQ(listing["approvals_readable"], false);
  EXPECT_EQ(listing["skills"][0]["held"], "unread");
  EXPECT_EQ(answer(on_broken, "set_skill_enabled", {{"name", "x"}, {"enabled", true}}).error(), "the history is not open");
  EXPECT_EQ(answer(on_broken, "revoke_skill", {{"path", "/x"}}).error(), "the history is not open");
  // The runner belongs to the fixture and outlives `broken`, so its work is waited for before that
  // local state goes away.
  runner.wait_idle();
}

}  // namespace
}  // namespace quarro::app
