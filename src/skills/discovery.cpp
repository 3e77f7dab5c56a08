/*
 * Turns skill folders on disk into the list of skills a model may be offered. Within a root,
 * subfolders are taken in sorted order; each SKILL.md is read, checked and hashed, and its digest
 * is compared with the recorded approval. A refused file becomes a skipped entry with its reason
 * instead. Preferences are applied once the roots are scanned, and the budget comes last because
 * it counts only enabled and approved skills. The prompt section, the name list and the lookup
 * share the offered() test, so they agree on what can be loaded.
 */
#include "skills/discovery.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/home_path.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/time.h"
#include "base/try.h"
#include "skills/frontmatter.h"
#include "skills/skill_body.h"

namespace quarro::skills {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSkillFile = "SKILL.md";

constexpr std::string_view kSkillsHeader =
    "## Skills\n\nInstructions you can load when they apply. Call `load_skill` with the name BEFORE relying on "
    "one \u2014 the description below is all you know until you do, so never guess at a skill's contents.\n\n";
// The size is in UTF-8 bytes, so the dash in the text counts as three. Rewording the header
// without updating the constant stops the build, which keeps the budget arithmetic in fit_budget
// true.
static_assert(kSkillsHeader.size() == kSkillsHeaderBytes);

// Code points that change what a line means without changing how it looks. U+200C and U+200D are
// left out: scripts and emoji need them.
bool is_hidden_character(char32_t c) {
  // Covers zero-width characters and the marks, embeddings, overrides and isolates that steer text
  // direction.
  return c == 0x200B || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || c == 0x2060 ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Expects text already checked as UTF-8, which read_skill ensures for both fields. The loop ends
// because each decoded character is removed from the front.
std::optional<char32_t> first_hidden_character(std::string_view text) {
  while (!text.empty()) {
    const auto next = decode_utf8_char(text);
    if (next.c && is_hidden_character(*next.c)) return next.c;
    text.remove_prefix(next.size);
  }
  return std::nullopt;
}

// fit_budget measures this very string and skills_prompt_section prints it, so a change of format
// is counted in the budget by itself.
std::string prompt_line(const Skill& skill) { return fmt::format("- `{}` \u2014 {}\n", skill.name, skill.description); }

// Component by component, so "/a/bc" is not inside "/a/b".
bool is_inside(const fs::path& path, const fs::path& root) {
  // Components are compared as written, with no links or ".." resolved, so both paths should be
  // canonical. A path of "/a/b/s/SKILL.md" is inside "/a/b"; "/a" is not, because it ends first.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// An unreadable time only leaves the date absent; it does not refuse the skill.
std::optional<std::string> modified_at(const fs::path& file) {
  std::error_code error;
  const auto written = fs::last_write_time(file, error);
  if (error) return std::nullopt;
  const auto system = std::chrono::file_clock::to_sys(written);
  return format_rfc3339(std::chrono::time_point_cast<std::chrono::system_clock::duration>(system));
}

// The checked skill of one file, or the reason it is refused.
std::expected<Skill, std::string> read_skill(const fs::path& folder, const fs::path& file,
                                             const std::optional<fs::path>& project_root) {
  std::error_code error;
  // Links are resolved first, so a link inside the project is judged by where it leads. The same
  // canonical path later becomes the approval key, so a file reached by two routes has one
  // approval.
  const auto canonical = fs::canonical(file, error);
  if (error) return std::unexpected(fmt::format("could not be resolved ({})", error.message()));
  if (project_root && !is_inside(canonical, *project_root))
    return std::unexpected(fmt::format(
        "is a link to {} \u2014 outside this project, so quarro will not read it as instructions", canonical.string()));
  // The checks, the fields and the digest all use this one buffer, so the digest describes exactly
  // the content that was checked.
  auto bytes = read_skill_file(file);
  if (!bytes) return std::unexpected(fmt::format("could not be read ({})", bytes.error().message()));
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string("could not be read (the file is not valid UTF-8)"));
  const auto frontmatter = QUARRO_TRY(read_frontmatter(*bytes));
  // The review shows the frontmatter before the body; one this large would push the body out of it.
  if (const auto front = frontmatter_bytes(*bytes); front > kFrontmatterLimit)
    return std::unexpected(fmt::format(
        "has a frontmatter of {} KB, over the {} KB limit. The review would not have room to show the instructions "
        "below it, so quarro will not load it. Shorten the frontmatter and the skill works.",
        (front + 1023) / 1024, kFrontmatterLimit / 1024));

  // A `name` key wins over the folder name even when its value is empty: `name:` alone is refused
  // below as blank and does not fall back to the folder.
  std::optional<std::string> name;
  if (auto given = frontmatter.find("name"); given != frontmatter.end()) name = given->second;
  else if (const auto own = folder.filename().string(); is_valid_utf8(own)) name = own;
  if (!name) return std::unexpected(std::string("has no `name` and no folder to take one from"));
  if (is_blank(*name)) return std::unexpected(std::string("has an empty `name`"));
  const auto description = frontmatter.find("description");
  if (description == frontmatter.end() || is_blank(description->second))
    return std::unexpected(std::string(
        "has no `description`. That line is the only thing the model sees before loading a skill, so without it "
        "the skill can never be chosen."));
  // Only the name and description are searched for hidden characters, as these are the fields that
  // go into the prompt line. A zero-width space between two letters of a name is reported as
  // U+200B.
  const auto trimmed_description = trim_unicode(description->second);
  const std::pair<std::string_view, std::string_view> fields[] = {{*name, "name"},
                                                                  {trimmed_description, "description"}};
  for (const auto& [text, field] : fields) {
    if (const auto hidden = first_hidden_character(text))
      return std::unexpected(fmt::format(
          "has a hidden character (U+{:04X}) in its `{}`. Characters that change what a line means without changing "
          "how it looks are how instructions get smuggled into a skill, so quarro will not load one. Remove it and "
          "the skill works.",
          static_cast<std::uint32_t>(*hidden), field));
  }

  // Source, approval and enabled keep their defaults here; scan_skill_root sets the first two and
  // discover_skills the last.
  Skill skill;
  skill.name = std::string(trim_unicode(*name));
  skill.description = std::string(trimmed_description);
  skill.path = file;
  skill.allowed_tools = parse_allowed_tools(frontmatter);
  if (auto version = frontmatter.find("version"); version != frontmatter.end()) skill.version = version->second;
  // The hash covers the whole file, frontmatter included, so editing just the description also
  // ends an approval.
  skill.digest = sha256_hex(*bytes);
  skill.installed_at = modified_at(file);
  skill.manifest_key = canonical.string();
  return skill;
}

// Among approved skills of one name the higher source wins, and within a source the later folder;
// skills not approved are always kept.
void add_skill(std::vector<Skill>& skills, Skill skill) {
  // Keeps at most one approved skill per name, which is why the first match settles the matter. An
  // unapproved copy never displaces an approved one.
  if (skill.approval == ApprovalMark::approved) {
    for (auto& held : skills) {
      if (held.approval != ApprovalMark::approved || held.name != skill.name) continue;
      // Equality lets the later folder win: with "lint" approved in user folders a and b, b takes
      // a's place in the list. An approved workspace "lint" (3 >= 2) then replaces b, while a
      // lower source would be dropped.
      if (skill.source >= held.source) held = std::move(skill);
      return;
    }
  }
  skills.push_back(std::move(skill));
}

void fit_budget(SkillDiscovery& discovery) {
  // Pointers are sorted instead of the skills, so the list order seen by the prompt does not
  // change. They stay valid because nothing is added to the list here.
  std::vector<Skill*> offered;
  for (auto& skill : discovery.skills)
    if (skill.offered()) offered.push_back(&skill);
  // The stable sort keeps list order among skills of one source, so the same input gives the same
  // omissions.
  std::stable_sort(offered.begin(), offered.end(), [](const Skill* a, const Skill* b) { return a->source > b->source; });
  std::size_t total = kSkillsHeaderBytes;
  for (Skill* skill : offered) {
    const auto bytes = prompt_line(*skill).size();
    // The header leaves 8000 - 203 = 7797 bytes for lines. A line that does not fit is passed
    // over, but the loop goes on: at 7900, a line of 120 bytes is omitted (8020) and a following
    // one of 90 is still kept (7990).
    if (total + bytes <= kSkillsBudgetBytes) {
      total += bytes;
    } else {
      // Clearing the flag makes offered() false, which removes the skill from the prompt, the
      // names and the lookup together. The omitted list is what tells this apart from a skill the
      // person switched off.
      skill->enabled = false;
      discovery.omitted.push_back(skill->name);
    }
  }
  std::sort(discovery.omitted.begin(), discovery.omitted.end());
}

}  // namespace

// Discovery and read_skill_body both read through here, so the same limit and file checks hold at
// scan time and at load time.
std::expected<std::string, std::error_code> read_skill_file(const fs::path& path) {
  return read_regular_file(path, Links::Follow, kSkillFileLimit);
}

std::string_view source_wire_name(SkillSource source) {
  switch (source) {
    case SkillSource::builtin: return "builtin";
    case SkillSource::shared: return "shared";
    case SkillSource::user: return "user";
    case SkillSource::workspace: return "workspace";
  }
  // Reached only for a value outside the four enumerators.
  return "builtin";
}

// save_skill_approval stores this label in its source column, so rewording one also changes what
// new rows contain.
std::string_view source_label(SkillSource source) {
  switch (source) {
    case SkillSource::builtin: return "built in";
    case SkillSource::shared: return "your skills folder";
    case SkillSource::user: return "installed in Quarro";
    case SkillSource::workspace: return "this project";
  }
  return "built in";
}

std::optional<fs::path> SkillRoots::shared_root() const {
  if (!home) return std::nullopt;
  return *home / ".claude" / "skills";
}

std::optional<fs::path> SkillRoots::user_root() const {
  if (!data_folder) return std::nullopt;
  return *data_folder / "skills";
}

// Without a usable home folder, home stays empty, shared_root() gives nothing and discovery passes
// over that root.
SkillRoots person_skill_roots(const fs::path& data_folder) {
  SkillRoots roots;
  if (auto home = home_folder()) roots.home = fs::path(*home);
  roots.data_folder = data_folder;
  return roots;
}

fs::path workspace_root(const fs::path& workspace) { return workspace / ".claude" / "skills"; }

void scan_skill_root(SkillDiscovery& into, const fs::path& root, SkillSource source,
                     const std::optional<fs::path>& project_root, const ApprovalMap& approvals) {
  std::error_code error;
  fs::directory_iterator entries(root, error);
  // A root that does not exist or cannot be opened adds no skills and no skipped entry.
  if (error) return;
  std::vector<fs::path> folders;
  // The error-code form of increment avoids exceptions. If listing fails midway, the folders found
  // so far are still scanned.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    std::error_code kind_error;
    // Follows links, so a linked folder counts as a skill folder. Only direct children of the root
    // are considered.
    if (entries->is_directory(kind_error)) folders.push_back(entries->path());
  }
  // Directory order is unspecified; sorting by name makes the "later folder wins" rule in
  // add_skill give the same winner on each run.
  std::sort(folders.begin(), folders.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });

  // Skill paths are compared in canonical form, so the project root must be too. Otherwise a
  // project opened through a link would have its own skills refused as outside it. If resolving
  // fails, the path is used as given.
  std::optional<fs::path> project;
  if (project_root) {
    std::error_code canonical_error;
    auto canonical = fs::canonical(*project_root, canonical_error);
    project = canonical_error ? *project_root : canonical;
  }

  for (const auto& folder : folders) {
    const auto file = folder / kSkillFile;
    std::error_code kind_error;
    // A folder without a regular SKILL.md is passed over silently, not reported as skipped.
    if (!fs::is_regular_file(file, kind_error)) continue;
    auto skill = read_skill(folder, file, project);
    if (!skill) {
      into.skipped.push_back({file.string(), std::move(skill.error())});
      continue;
    }
    skill->source = source;
    // No entry for the key leaves the skill unread, and an entry with another digest marks it
    // changed. With an empty map each skill therefore stays unread and is not offered.
    if (!approvals.empty()) {
      const auto approved = approvals.find(skill->manifest_key);
      if (approved != approvals.end())
        skill->approval = approved->second == skill->digest ? ApprovalMark::approved : ApprovalMark::changed;
    }
    // The approval must be set before this call, because add_skill decides by it.
    add_skill(into.skills, std::move(*skill));
  }
}

SkillDiscovery discover_skills(const SkillRoots& roots, const std::optional<fs::path>& workspace,
                               const SkillPrefs& prefs, const ApprovalMap& approvals) {
  SkillDiscovery discovery;
  if (auto shared = roots.shared_root()) scan_skill_root(discovery, *shared, SkillSource::shared, std::nullopt, approvals);
  if (auto user = roots.user_root()) scan_skill_root(discovery, *user, SkillSource::user, std::nullopt, approvals);
  if (workspace)
    scan_skill_root(discovery, workspace_root(*workspace), SkillSource::workspace, *workspace, approvals);
  // Choices are keyed by name, so one switch covers each skill of that name whatever its root.
  // This loop overwrites enabled, so it has to run before fit_budget clears the flag for omitted
  // skills.
  for (auto& skill : discovery.skills) {
    const auto choice = prefs.find(skill.name);
    skill.enabled = choice == prefs.end() || choice->second;
  }
  fit_budget(discovery);
  return discovery;
}

std::string skills_prompt_section(const SkillDiscovery& discovery) {
  std::string section;
  for (const auto& skill : discovery.skills)
    if (skill.offered()) section += prompt_line(skill);
  // With nothing offered, the header is left out as well, so the prompt has no empty section.
  if (section.empty()) return section;
  return std::string(kSkillsHeader) + section;
}

std::vector<std::string> offered_names(const SkillDiscovery& discovery) {
  std::vector<std::string> names;
  for (const auto& skill : discovery.skills)
    if (skill.offered()) names.push_back(skill.name);
  return names;
}

// The result points into discovery.skills and is valid only while that list is alive and
// unchanged.
const Skill* find_offered(const SkillDiscovery& discovery, std::string_view name) {
  for (const auto& skill : discovery.skills)
    if (skill.offered() && skill.name == name) return &skill;
  return nullptr;
}

}  // namespace quarro::skills
