/*
 * Checks what the skill settings and approvals do in a real database file, both when the tables
 * work and when they are gone. Reads fall back to defaults and writes return an error, so a broken
 * database never approves a skill. Each test gets its own database beside the fixture's skill
 * folders.
 */
#include "skills/skill_store.h"

#include <gtest/gtest.h>

#include "skills_fixture.h"

namespace quarro::skills {
namespace {

class SkillStore : public SkillFolders {
 protected:
  void SetUp() override {
    auto made = store::ConnectionFactory::for_file(base / "quarro.db");
    ASSERT_TRUE(made) << made.error();
    factory = *made;
    // The tests rely on this having created skill_prefs and skill_approvals.
    ASSERT_TRUE(store::open_current_history(factory));
  }
  // Returns void because the ASSERT macros need it; a failure here ends this helper, not the
  // calling test.
  void exec(const std::string& sql) {
    auto connection = factory.open();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->exec(sql));
  }
  store::ConnectionFactory factory;
};

TEST_F(SkillStore, UnreadableTablesSwitchEverythingOnAndHoldEverything) {
  write_skill(shared_root(), "a", skill_text("a", "d"));
  // Saved as off first, so the empty map after the drop shows that the stored setting is really
  // lost.
  ASSERT_TRUE(save_skill_enabled(factory, "a", false));
  EXPECT_EQ(load_skill_prefs(factory), (SkillPrefs{{"a", false}}));
  exec("DROP TABLE skill_prefs; DROP TABLE skill_approvals;");
  EXPECT_EQ(load_skill_prefs(factory), SkillPrefs{});
  const auto approvals = load_skill_approvals(factory, roots);
  // Tells a failed read apart from a table that simply holds no approvals.
  EXPECT_FALSE(approvals.readable);
  EXPECT_TRUE(approvals.approved.empty());
  EXPECT_FALSE(discover_skills(roots, std::nullopt, {}, approvals.approved).skills[0].offered());

  auto failed = save_skill_enabled(factory, "a", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "save skill setting: no such table: skill_prefs");
  failed = revoke_skill_approval(factory, "/x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "withdraw skill approval: no such table: skill_approvals");
  auto connection = factory.open();
  failed = save_skill_approval(*connection, "/x", "d", "a", SkillSource::user);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "save skill approval: no such table: skill_approvals");
}

TEST_F(SkillStore, ApprovalsAreStoredWithTheSourceLabel) {
  auto connection = factory.open();
  ASSERT_TRUE(save_skill_approval(*connection, "/x/SKILL.md", "d1", "a", SkillSource::workspace));
  // Saving the same path again replaces digest, name and source instead of adding a row; the
  // second step below finds no more rows.
  ASSERT_TRUE(save_skill_approval(*connection, "/x/SKILL.md", "d2", "b", SkillSource::user));
  auto row = connection->prepare("SELECT path, digest, name, source FROM skill_approvals");
  ASSERT_TRUE(row);
  ASSERT_TRUE(*row->step());
  EXPECT_EQ(row->column_text(1), "d2");
  EXPECT_EQ(row->column_text(2), "b");
  EXPECT_EQ(row->column_text(3), "installed in Quarro");
  EXPECT_FALSE(*row->step());
  // Withdrawing an approval that was never given counts as success.
  EXPECT_TRUE(revoke_skill_approval(factory, "/never/approved"));
}

}  // namespace
}  // namespace quarro::skills
