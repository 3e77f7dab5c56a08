// Temporary skill folders: a home, a data folder and a workspace, and SKILL.md files written into them.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "skills/discovery.h"
#include "temp_dir.h"

namespace quarro::skills {

class SkillFolders : public ::testing::Test {
 protected:
  test::TempDir temp;
  std::filesystem::path base = std::filesystem::canonical(temp.path());
  std::filesystem::path home = base / "home";
  std::filesystem::path data = base / "data";
  std::filesystem::path workspace = base / "project";
  SkillRoots roots{home, data};

  std::filesystem::path shared_root() const { return home / ".claude/skills"; }
  std::filesystem::path user_root() const { return data / "skills"; }
  std::filesystem::path project_root() const { return workspace / ".claude/skills"; }

  // Writes root/folder/SKILL.md and answers its path.
  static std::filesystem::path write_skill(const std::filesystem::path& root, const std::string& folder,
                                           const std::string& text) {
    std::filesystem::create_directories(root / folder);
    test::write_file(root / folder / "SKILL.md", text);
    return root / folder / "SKILL.md";
  }
  static std::string skill_text(const std::string& name, const std::string& description,
                                const std::string& body = "Body.\n") {
    return "---\nname: " + name + "\ndescription: " + description + "\n---\n" + body;
  }

  // Every skill found, approved as it is now.
  ApprovalMap approve_all(const std::optional<std::filesystem::path>& in_workspace = std::nullopt) const {
    ApprovalMap approvals;
    for (const auto& skill : discover_skills(roots, in_workspace, {}, {}).skills)
      approvals[skill.manifest_key] = skill.digest;
    return approvals;
  }
};

}  // namespace quarro::skills
