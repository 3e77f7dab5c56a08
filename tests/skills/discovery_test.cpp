/*
 * Runs discover_skills over real SKILL.md trees and checks which skills are listed, which files
 * are skipped and why, and what is finally offered to the model. Each call takes the roots, an
 * optional workspace, preferences by skill name and approvals keyed by manifest path; its result
 * then feeds find_offered, offered_names and skills_prompt_section. Skills come back in root
 * order: shared, user, then workspace. Several tests rewrite or delete folders between calls, so
 * discovery has to read the disk afresh each time.
 */
#include "skills/discovery.h"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "base/time.h"
#include "skills/skill_body.h"
#include "skills_fixture.h"

namespace quarro::skills {
namespace {

namespace fs = std::filesystem;

// Keeps the order of discovery and any repeated names, so comparisons against it check position
// and duplicates as well as membership.
std::vector<std::string> names_of(const SkillDiscovery& discovery) {
  std::vector<std::string> names;
  for (const auto& skill : discovery.skills) names.push_back(skill.name);
  return names;
}

using SkillDiscoveryTest = SkillFolders;

TEST_F(SkillDiscoveryTest, ReadsASkillWithEveryField) {
  // The opening `---` must be recognised behind the three bytes of the byte-order mark. Spaces
  // inside the quoted name are trimmed, the folded description becomes one line without its final
  // newline, and the comment after the version is dropped.
  const std::string text =
      "\xEF\xBB\xBF---\nname: '  review  '\ndescription: >\n  Reviews\n  code.\nallowed-tools: [Read, \"Grep\"]\n"
      "version: 1.2 # current\nextra: ignored\n---\nSteps.\n";
  const auto file = write_skill(shared_root(), "rev", text);
  // The file clock may count from another epoch than the system clock, hence the conversion. 1500
  // ms past midnight must read back as 00:00:01.500, which pins both the milliseconds and the UTC
  // offset. The time is set after writing, since writing would replace it.
  fs::last_write_time(file, fs::file_time_type(std::chrono::file_clock::from_sys(
                                std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::milliseconds(1500))));
  const auto found = discover_skills(roots, std::nullopt, {}, {});
  ASSERT_EQ(found.skills.size(), 1u);
  const auto& skill = found.skills[0];
  EXPECT_EQ(skill.name, "review");
  EXPECT_EQ(skill.description, "Reviews code.");
  EXPECT_EQ(skill.path, file);
  EXPECT_EQ(skill.allowed_tools, (std::vector<std::string>{"Read", "Grep"}));
  EXPECT_EQ(skill.version, "1.2");
  EXPECT_EQ(skill.digest, sha256_hex(text));  // the byte-order mark is part of what is approved
  EXPECT_EQ(skill.installed_at, "2026-03-04T00:00:01.500+00:00");
  EXPECT_EQ(skill.manifest_key, file.string());
  EXPECT_EQ(skill.source, SkillSource::shared);
  EXPECT_EQ(skill.approval, ApprovalMark::unread);
  EXPECT_TRUE(found.skipped.empty());
}

// Each case is one file in the workspace's skills folder; the folder name is "f".
TEST_F(SkillDiscoveryTest, SkipsBadFilesWithTheirReason) {
  fs::create_directories(base / "outside/f");
  // This file is well formed, so its location is the only ground for refusing it.
  test::write_file(base / "outside/f/SKILL.md", skill_text("a", "b"));
  struct Case {
    const char* label;
    // Receives the path of "f" before it exists, because the link case must create "f" itself as a
    // symlink. The other cases pass the parent to write_skill along with the folder name.
    std::function<void(const fs::path& folder)> make;
    std::string reason;
  } cases[] = {
      {"link outside the project",
       [&](const fs::path& folder) { fs::create_directory_symlink(base / "outside/f", folder); },
       "is a link to " + (base / "outside/f/SKILL.md").string() +
           " \u2014 outside this project, so quarro will not read it as instructions"},
      {"not UTF-8", [](const fs::path& folder) { write_skill(folder.parent_path(), "f", "---\nname: \xff\n---\n"); },
       "could not be read (the file is not valid UTF-8)"},
      {"no opening", [](const fs::path& folder) { write_skill(folder.parent_path(), "f", "name: a\n"); },
       "does not start with a `---` frontmatter block"},
      {"never closed", [](const fs::path& folder) { write_skill(folder.parent_path(), "f", "---\nname: a\n"); },
       "the `---` frontmatter block is never closed"},
      {"empty name", [](const fs::path& folder) { write_skill(folder.parent_path(), "f", "---\nname:\ndescription: d\n---\n"); },
       "has an empty `name`"},
      {"quoted empty name",
       [](const fs::path& folder) { write_skill(folder.parent_path(), "f", "---\nname: ''\ndescription: d\n---\n"); },
       "has an empty `name`"},
      {"no description", [](const fs::path& folder) { write_skill(folder.parent_path(), "f", "---\nname: a\n---\n"); },
       "has no `description`. That line is the only thing the model sees before loading a skill, so without it the "
       "skill can never be chosen."},
      {"blank description",
       [](const fs::path& folder) { write_skill(folder.parent_path(), "f", "---\nname: a\ndescription: '  '\n---\n"); },
       "has no `description`. That line is the only thing the model sees before loading a skill, so without it the "
       "skill can never be chosen."},
  };
  for (const auto& c : cases) {
    // Removing the tree deletes the symlink but not its target, so the outside file survives. The
    // skills folder must then be made again, because creating a symlink does not create its
    // parent.
    fs::remove_all(workspace);
    fs::create_directories(project_root());
    c.make(project_root() / "f");
    const auto found = discover_skills(roots, workspace, {}, {});
    EXPECT_TRUE(found.skills.empty()) << c.label;
    // Comparing the whole list also requires that a bad file is reported once, with a single
    // reason.
    EXPECT_EQ(found.skipped, (std::vector<SkippedSkill>{{(project_root() / "f/SKILL.md").string(), c.reason}}))
        << c.label;
  }
}

TEST_F(SkillDiscoveryTest, AFrontmatterOverSixteenKilobytesIsRefused) {
  // Frontmatter bytes: the opening line through the closing one.
  const auto with_frontmatter = [](std::size_t bytes) {
    // The fixed parts take 36 and 5 bytes, so for 75 * 1024 = 76800 bytes the filler is 76759
    // characters. The body is added on top and does not count. A size below 41 would wrap around
    // in the unsigned subtraction.
    const std::string head = "---\nname: big\ndescription: d\nnotes: ";
    const std::string tail = "\n---\n";
    return head + std::string(bytes - head.size() - tail.size(), 'f') + tail + "Body.\n";
  };
  write_skill(shared_root(), "big", with_frontmatter(kFrontmatterLimit));
  ASSERT_EQ(names_of(discover_skills(roots, std::nullopt, {}, {})), std::vector<std::string>{"big"});

  write_skill(shared_root(), "big", with_frontmatter(75 * 1024));
  const auto found = discover_skills(roots, std::nullopt, {}, {});
  EXPECT_TRUE(found.skills.empty());
  EXPECT_EQ(found.skipped,
            (std::vector<SkippedSkill>{{(shared_root() / "big/SKILL.md").string(),
                                        "has a frontmatter of 75 KB, over the 16 KB limit. The review would not have "
                                        "room to show the instructions below it, so quarro will not load it. Shorten "
                                        "the frontmatter and the skill works."}}));
  // One byte more than the size accepted above, which fixes the limit as inclusive.
  write_skill(shared_root(), "big", with_frontmatter(kFrontmatterLimit + 1));
  EXPECT_TRUE(discover_skills(roots, std::nullopt, {}, {}).skills.empty());
}

TEST_F(SkillDiscoveryTest, AFolderNameThatIsNotUtf8NamesNothing) {
  // Neither file has a `name`, so the folder's name has to stand in. The byte 0xFF cannot occur in
  // UTF-8, so this folder supplies none, and the file is reported instead of being listed under a
  // broken name.
  write_skill(user_root(), "\xff", "---\ndescription: d\n---\n");
  write_skill(user_root(), "named", "---\ndescription: d\n---\n");
  const auto found = discover_skills(roots, std::nullopt, {}, {});
  EXPECT_EQ(names_of(found), std::vector<std::string>{"named"});
  EXPECT_EQ(found.skipped, (std::vector<SkippedSkill>{
                               {(user_root() / "\xff/SKILL.md").string(), "has no `name` and no folder to take one from"}}));
}

TEST_F(SkillDiscoveryTest, PassesOverWhatIsNoSkillFile) {
  fs::create_directories(shared_root() / "empty");
  // A directory called SKILL.md is not a skill file, and it must be passed over without a skip
  // entry, just like a folder with no SKILL.md in it.
  fs::create_directories(shared_root() / "dir/SKILL.md");
  test::write_file(shared_root() / "loose.md", "x");
  fs::create_directories(user_root());
  test::write_file(user_root().parent_path() / "not-a-root", "x");
  // Puts a plain file where discovery expects a folder. Like the missing workspace passed below,
  // this must give an empty result and not an error.
  SkillRoots odd{home, data / "not-a-root"};
  for (const auto& r : {roots, odd}) {
    const auto found = discover_skills(r, base / "missing", {}, {});
    EXPECT_TRUE(found.skills.empty());
    EXPECT_TRUE(found.skipped.empty());
  }
}

TEST_F(SkillDiscoveryTest, LinksLeaveOnlyTheWorkspace) {
  fs::create_directories(base / "elsewhere/tool");
  test::write_file(base / "elsewhere/tool/SKILL.md", skill_text("tool", "d"));
  fs::create_directories(shared_root());
  // The target lies outside the shared root and is still accepted, whereas the same kind of link
  // in a workspace is refused.
  fs::create_directory_symlink(base / "elsewhere/tool", shared_root() / "tool");
  // A link inside the workspace that stays inside it is fine.
  write_skill(workspace / "kept", "inner", skill_text("inner", "d"));
  fs::create_directories(project_root());
  fs::create_directory_symlink(workspace / "kept/inner", project_root() / "inner");
  const auto found = discover_skills(roots, workspace, {}, {});
  EXPECT_EQ(names_of(found), (std::vector<std::string>{"tool", "inner"}));
  // The key names the file the link leads to, while path keeps the route through the shared root,
  // so the two differ for a linked skill.
  EXPECT_EQ(found.skills[0].manifest_key, (base / "elsewhere/tool/SKILL.md").string());
  EXPECT_EQ(found.skills[0].path, shared_root() / "tool/SKILL.md");
}

TEST_F(SkillDiscoveryTest, RefusesHiddenCharacters) {
  // The reason holds only the part that varies: the code point, the closing parenthesis and the
  // field. The zero-width joiner and non-joiner are accepted, as ordinary text in some scripts
  // needs them. Where both fields hold a hidden character, the name is the one reported.
  struct Case {
    std::string name;
    std::string description;
    std::optional<std::string> reason;  // nullopt: accepted
  } cases[] = {
      {"a\u200Db", "d", std::nullopt},
      {"a\u200Cb", "d", std::nullopt},
      {"a\u200Bb", "d", "U+200B) in its `name`"},
      {"a", "d\uFEFFe", "U+FEFF) in its `description`"},
      {"a\u202E", "d", "U+202E) in its `name`"},
      {"a", "d\u2066", "U+2066) in its `description`"},
      {"a\u2060", "d\u200B", "U+2060) in its `name`"},
      {"'\u200E a'", "d", "U+200E) in its `name`"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home);
    write_skill(shared_root(), "s", skill_text(c.name, c.description));
    const auto found = discover_skills(roots, std::nullopt, {}, {});
    if (!c.reason) {
      EXPECT_EQ(found.skills.size(), 1u) << c.name;
      continue;
    }
    ASSERT_EQ(found.skipped.size(), 1u) << c.name;
    EXPECT_EQ(found.skipped[0].reason,
              "has a hidden character (" + *c.reason +
                  ". Characters that change what a line means without changing how it looks are how instructions get "
                  "smuggled into a skill, so quarro will not load one. Remove it and the skill works.");
  }
}

TEST_F(SkillDiscoveryTest, ApprovedNamesAreSettledByRoot) {
  // Four copies share the name "dup" and differ in description, which is how the checks below tell
  // which copy won. The folder letters matter too: in the user root, b comes after a.
  write_skill(shared_root(), "a", skill_text("dup", "shared"));
  write_skill(shared_root(), "b", skill_text("other", "shared other"));
  write_skill(user_root(), "a", skill_text("dup", "user one"));
  write_skill(user_root(), "b", skill_text("dup", "user two"));
  write_skill(project_root(), "a", skill_text("dup", "workspace"));

  auto approvals = approve_all(workspace);
  // With all copies approved, the four named "dup" collapse into one entry. The workspace's text
  // wins, but the entry stays where the first copy was found, ahead of "other".
  auto found = discover_skills(roots, workspace, {}, approvals);
  ASSERT_EQ(names_of(found), (std::vector<std::string>{"dup", "other"}));
  EXPECT_EQ(found.skills[0].description, "workspace");  // at the shared one's place

  // Without the workspace, the later user folder wins over the earlier one and over shared.
  found = discover_skills(roots, std::nullopt, {}, approvals);
  EXPECT_EQ(found.skills[0].description, "user two");

  // A workspace copy that is not approved is listed beside the approved one and never offered.
  approvals.erase((project_root() / "a/SKILL.md").string());
  found = discover_skills(roots, workspace, {}, approvals);
  // The three entries are the winning "dup", "other" and the unapproved workspace copy. The size
  // is asserted first because index 2 is read below.
  ASSERT_EQ(found.skills.size(), 3u);
  EXPECT_EQ(found.skills[0].description, "user two");
  EXPECT_EQ(found.skills[2].description, "workspace");
  EXPECT_EQ(found.skills[2].approval, ApprovalMark::unread);
  // Two entries now carry this name, so the lookup has to pass over the unapproved one instead of
  // settling for whichever comes from the strongest root.
  EXPECT_EQ(find_offered(found, "dup")->description, "user two");

  // Unapproved skills of one name all stay; an edit marks a skill changed.
  write_skill(shared_root(), "b", skill_text("other", "edited"));
  // The approvals were collected before the edit, so none of them fits the new text and any one
  // can be borrowed to stand for an outdated approval. The four "dup" copies have no entry here,
  // so they are unapproved and none replaces another.
  found = discover_skills(roots, workspace, {}, {{(shared_root() / "b/SKILL.md").string(), approvals.begin()->second}});
  EXPECT_EQ(names_of(found), (std::vector<std::string>{"dup", "other", "dup", "dup", "dup"}));
  EXPECT_EQ(found.skills[1].approval, ApprovalMark::changed);
}

TEST_F(SkillDiscoveryTest, PreferencesFollowTheName) {
  write_skill(shared_root(), "a", skill_text("one", "d"));
  write_skill(project_root(), "a", skill_text("one", "d2"));
  write_skill(project_root(), "b", skill_text("two", "d"));
  // Both copies of "one" are approved and the workspace's wins; the preference applies to it
  // because it is matched by name, not by file. A preference for a name no skill has is ignored.
  // The disabled skill is still listed, just not offered.
  const auto found = discover_skills(roots, workspace, {{"one", false}, {"nobody", true}}, approve_all(workspace));
  ASSERT_EQ(found.skills.size(), 2u);
  EXPECT_FALSE(found.skills[0].enabled);
  EXPECT_EQ(offered_names(found), std::vector<std::string>{"two"});
}

TEST_F(SkillDiscoveryTest, TheBudgetKeepsTheWorkspaceFirst) {
  // Each long line takes 3000 bytes, so the 8000-byte budget holds two of them after the header.
  auto line_of = [](const std::string& name, std::size_t bytes) {
    // Gives the filler that makes the whole prompt line `bytes` long. The fixed text takes 10
    // bytes, as the dash is 3 in UTF-8, so "zeta" at 3000 gets 2986 characters. A size smaller
    // than the name plus 10 would wrap around.
    return std::string(bytes - std::string("- `` \u2014 \n").size() - name.size(), 'x');
  };
  write_skill(shared_root(), "1", skill_text("zeta", line_of("zeta", 3000)));
  write_skill(shared_root(), "2", skill_text("alpha", line_of("alpha", 3000)));
  write_skill(shared_root(), "3", skill_text("short", line_of("short", 500)));
  write_skill(user_root(), "1", skill_text("mid", line_of("mid", 3000)));
  write_skill(project_root(), "1", skill_text("proj", line_of("proj", 3000)));
  write_skill(project_root(), "2", skill_text("tiny", line_of("tiny", 40)));

  const auto found = discover_skills(roots, workspace, {}, approve_all(workspace));
  // The workspace lines take 3000 + 40 bytes, and "mid" from the user root brings that to 6040.
  // Another 3000 would pass 8000, so "alpha" and "zeta" drop out, yet "short" still fits at 6540
  // plus the header. A line that is too long therefore does not end the filling, and the user root
  // goes before the shared one.
  EXPECT_EQ(found.omitted, (std::vector<std::string>{"alpha", "zeta"}));
  // What remains is offered in the order of discovery, not in the order in which the budget was
  // handed out.
  EXPECT_EQ(offered_names(found), (std::vector<std::string>{"short", "mid", "proj", "tiny"}));
  const auto section = skills_prompt_section(found);
  // The sum is exact, so the omitted skills leave no trace in the section's length.
  EXPECT_EQ(section.size(), kSkillsHeaderBytes + 3000 + 500 + 3000 + 40);
  EXPECT_LE(section.size(), kSkillsBudgetBytes);
  EXPECT_TRUE(section.starts_with("## Skills\n\nInstructions you can load when they apply."));
  EXPECT_NE(section.find("- `short` \u2014 x"), std::string::npos);

  // A line that exactly fills the budget is kept.
  fs::remove_all(home);
  // The earlier skills are spread over the home, data and workspace folders. Any left behind would
  // compete for the bytes that the single line below is sized to use up.
  fs::remove_all(data);
  fs::remove_all(workspace);
  write_skill(shared_root(), "1", skill_text("full", line_of("full", kSkillsBudgetBytes - kSkillsHeaderBytes)));
  const auto full = discover_skills(roots, std::nullopt, {}, approve_all());
  EXPECT_EQ(skills_prompt_section(full).size(), kSkillsBudgetBytes);
  EXPECT_TRUE(full.omitted.empty());
}

TEST_F(SkillDiscoveryTest, NothingOfferedMeansNoSection) {
  write_skill(shared_root(), "a", skill_text("a", "d"));
  // Two separate conditions keep a skill out: here it has no approval, and in the next check it is
  // approved but switched off.
  EXPECT_EQ(skills_prompt_section(discover_skills(roots, std::nullopt, {}, {})), "");
  EXPECT_EQ(skills_prompt_section(discover_skills(roots, std::nullopt, {{"a", false}}, approve_all())), "");
  // Without a home folder only the shared root is left out.
  write_skill(user_root(), "b", skill_text("b", "d"));
  // The shared skill "a" is still on disk, so its absence from the result comes from the missing
  // home folder alone.
  EXPECT_EQ(names_of(discover_skills({std::nullopt, data}, std::nullopt, {}, {})), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace quarro::skills
