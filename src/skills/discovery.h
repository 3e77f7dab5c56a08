// Skill discovery: the SKILL.md files of the skill folders, checked, marked with the person's choices
// and fitted to the prompt budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarro::skills {

// Where a skill came from. The order matters: among approved skills of one name the higher source
// wins, and the budget keeps higher sources first.
enum class SkillSource : std::uint8_t { builtin = 0, shared = 1, user = 2, workspace = 3 };

// "builtin", "shared", "user", "workspace".
std::string_view source_wire_name(SkillSource source);
// "built in", "your skills folder", "installed in Quarro", "this project".
std::string_view source_label(SkillSource source);

// unread: no approval on record for the file; changed: one for other content.
enum class ApprovalMark { unread, changed, approved };

struct Skill {
  std::string name;
  std::string description;
  std::filesystem::path path;  // root / folder / SKILL.md, links not resolved
  std::optional<std::vector<std::string>> allowed_tools;
  std::optional<std::string> version;
  std::string digest;  // SHA-256 of the file's bytes, lower-case hex
  std::optional<std::string> installed_at;
  std::string manifest_key;  // the canonical path; approvals are stored under it
  bool enabled = true;
  ApprovalMark approval = ApprovalMark::unread;
  SkillSource source = SkillSource::shared;

  // Enabled and approved: only these reach a model.
  bool offered() const { return enabled && approval == ApprovalMark::approved; }
};

struct SkippedSkill {
  std::string path;
  std::string reason;
  bool operator==(const SkippedSkill&) const = default;
};

struct SkillDiscovery {
  std::vector<Skill> skills;
  std::vector<SkippedSkill> skipped;
  std::vector<std::string> omitted;  // left out by the budget, sorted by bytes
};

// A SKILL.md longer than this is not read: sixteen times the most of a body that reaches a model.
inline constexpr std::size_t kSkillFileLimit = 1024 * 1024;

// The bytes of a SKILL.md as they are now: a regular file (links followed) of at most
// kSkillFileLimit bytes, opened without waiting, so that a FIFO or a device put in its place is
// refused (EINVAL) rather than read, and an oversized file (EFBIG) is never held.
std::expected<std::string, std::error_code> read_skill_file(const std::filesystem::path& path);

// Skill name to on/off; an empty map means every skill is on.
using SkillPrefs = std::map<std::string, bool, std::less<>>;
// Manifest key to approved digest.
using ApprovalMap = std::map<std::string, std::string, std::less<>>;

// The person's own skill folders, handed down by the caller: the home folder (absent when HOME is
// not usable) and the data folder.
struct SkillRoots {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> data_folder;

  std::optional<std::filesystem::path> shared_root() const;  // home / ".claude/skills"
  std::optional<std::filesystem::path> user_root() const;    // data folder / "skills"
};

// The home folder as this process has it, and the given data folder.
SkillRoots person_skill_roots(const std::filesystem::path& data_folder);

std::filesystem::path workspace_root(const std::filesystem::path& workspace);  // workspace / ".claude/skills"

// Bytes of the system prompt's skills header, and the most the whole section may take.
inline constexpr std::size_t kSkillsHeaderBytes = 203;
inline constexpr std::size_t kSkillsBudgetBytes = 8000;

// Scans the shared, user and workspace roots in that order, settles shared names, applies the
// preferences and the budget. Never fails: problems become skipped entries or roots that add nothing.
SkillDiscovery discover_skills(const SkillRoots& roots, const std::optional<std::filesystem::path>& workspace,
                               const SkillPrefs& prefs, const ApprovalMap& approvals);

// Appends one root's skills and skipped files to `into`. With a project root every skill's canonical
// path must stay inside it.
void scan_skill_root(SkillDiscovery& into, const std::filesystem::path& root, SkillSource source,
                     const std::optional<std::filesystem::path>& project_root, const ApprovalMap& approvals);

// The "## Skills" section of the system prompt listing the offered skills; empty when none is offered.
std::string skills_prompt_section(const SkillDiscovery& discovery);

// Names of the offered skills, in list order.
std::vector<std::string> offered_names(const SkillDiscovery& discovery);

// The first offered skill whose name equals `name` in every byte, or nullptr.
const Skill* find_offered(const SkillDiscovery& discovery, std::string_view name);

}  // namespace quarro::skills
