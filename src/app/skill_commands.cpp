/*
 * Serves the person's dealings with skills: listing, reading, approving, revoking, switching and
 * expanding them. Listing, expanding, previewing and approving each run discovery again and so
 * judge by the files and choices of that moment, while switching and revoking go straight to the
 * store. Approval takes two calls: preview_skill hands out the digest of the text it read, and
 * approve_skill saves the approval only if the file still has that digest. In both, the path must
 * match a discovered skill before the file is read.
 */
#include "app/skill_commands.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/app_state.h"
#include "base/home_path.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "skills/discovery.h"
#include "skills/load_skill_tool.h"
#include "skills/skill_body.h"
#include "skills/skill_store.h"

namespace quarro::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using skills::ApprovalMark;
using skills::Skill;
using skills::SkillDiscovery;

// Counts four bytes as one token. list_skills divides the prompt section's size in the same way,
// so the two figures can be compared: a section of 6,000 bytes is reported as 1,500 tokens.
constexpr std::size_t kTokenBudget = skills::kSkillsBudgetBytes / 4;

skills::SkillRoots skill_roots(const AppState& state) { return skills::person_skill_roots(state.data_folder); }

// A missing workspace stays missing and does not become an empty path, so discovery can tell that
// there is none.
std::optional<fs::path> workspace_path(const std::optional<std::string>& workspace) {
  if (!workspace) return std::nullopt;
  return fs::path(expand_home(*workspace));
}

// A fresh discovery over the stored choices: nothing is cached between commands.
struct Discovered {
  SkillDiscovery discovery;
  // Lets the page tell skills that nobody has approved from a store of approvals that could not be
  // read.
  bool approvals_readable = false;
};
// The stored choices are loaded first because discovery takes them as input and marks each skill
// by them.
Discovered discover(const AppState& state, const std::optional<std::string>& workspace) {
  const auto roots = skill_roots(state);
  auto approvals = skills::load_skill_approvals(state.connections, roots);
  auto prefs = skills::load_skill_prefs(state.connections);
  return {skills::discover_skills(roots, workspace_path(workspace), prefs, approvals.approved), approvals.readable};
}

// Matches the whole key exactly and ignores the approval mark, since an unread skill has to be
// found before it can be read and approved. The pointer leads into the discovery's own list, so
// the discovery must stay alive and unchanged while it is used; callers keep it in a local.
const Skill* find_by_manifest_key(const SkillDiscovery& discovery, std::string_view path) {
  for (const auto& skill : discovery.skills)
    if (skill.manifest_key == path) return &skill;
  return nullptr;
}

std::expected<const Skill*, std::string> offered_file(const SkillDiscovery& discovery, std::string_view path) {
  if (const Skill* skill = find_by_manifest_key(discovery, path)) return skill;
  return std::unexpected(std::string(
      "quarro is not currently offering a skill from that file. Reopen Settings \u2014 it may have moved or been "
      "deleted."));
}

// The file as the person reads it in Settings.
std::expected<std::string, std::string> read_for_review(const std::string& path) {
  auto bytes = skills::read_skill_file(path);
  if (!bytes)
    return std::unexpected(
        fmt::format("could not read {} ({}). It may have been moved or deleted.", path, bytes.error().message()));
  // Refused, not repaired: a repaired copy would hash differently from the bytes on disk, and
  // approval rests on the digest of this text.
  if (!is_valid_utf8(*bytes))
    return std::unexpected(
        fmt::format("could not read {} (the file is not valid UTF-8). It may have been moved or deleted.", path));
  return std::move(*bytes);
}

// An approved skill is not held, so it gives no text, and the entry's "held" becomes null.
std::optional<std::string> held_text(ApprovalMark mark) {
  switch (mark) {
    case ApprovalMark::unread: return "unread";
    case ApprovalMark::changed: return "changed";
    case ApprovalMark::approved: break;
  }
  return std::nullopt;
}

// A skill that is not approved reports false for both "enabled" and "omitted_for_budget", whatever
// its stored switch says, and "held" gives the reason. One that is switched on but marked as
// changed thus shows enabled false and held "changed".
ordered_json skill_entry(const Skill& skill, const SkillDiscovery& discovery) {
  const bool approved = skill.approval == ApprovalMark::approved;
  const bool omitted = std::ranges::find(discovery.omitted, skill.name) != discovery.omitted.end();
  ordered_json entry;
  entry["name"] = skill.name;
  entry["description"] = skill.description;
  entry["source"] = skills::source_wire_name(skill.source);
  entry["source_label"] = skills::source_label(skill.source);
  entry["path"] = skill.path.string();
  entry["allowed_tools"] = nullable(skill.allowed_tools);
  entry["enabled"] = approved && skill.enabled;
  entry["omitted_for_budget"] = approved && omitted;
  entry["held"] = nullable(held_text(skill.approval));
  entry["manifest_key"] = skill.manifest_key;
  entry["version"] = nullable(skill.version);
  // The first 16 characters, as many as in preview_skill's fingerprint. They are for display;
  // approve_skill compares a full digest.
  entry["content_hash"] = skill.digest.substr(0, 16);
  entry["installed_at"] = nullable(skill.installed_at);
  return entry;
}

CommandResult list_skills(AppState& state, const std::optional<std::string>& workspace) {
  const auto [discovery, readable] = discover(state, workspace);
  ordered_json listing;
  listing["skills"] = ordered_json::array();
  for (const auto& skill : discovery.skills) listing["skills"].push_back(skill_entry(skill, discovery));
  listing["skipped"] = ordered_json::array();
  for (const auto& skipped : discovery.skipped)
    listing["skipped"].push_back(ordered_json{{"path", skipped.path}, {"reason", skipped.reason}});
  listing["omitted"] = discovery.omitted;
  // Measures the section as it is really built for the prompt, not the sum of the skill files.
  listing["estimated_tokens"] = skills::skills_prompt_section(discovery).size() / 4;
  listing["token_budget"] = kTokenBudget;
  // Rebuilt for display from the same roots that discovery is given. A root that is not set is
  // left out, and the built-in skills get a label because they have no folder to show.
  ordered_json searched = ordered_json::array({"(built into Quarro)"});
  const auto roots = skill_roots(state);
  if (roots.home) searched.push_back(fmt::format("{}/.claude/skills", roots.home->string()));
  if (auto user = roots.user_root()) searched.push_back(user->string());
  if (auto folder = workspace_path(workspace)) searched.push_back(skills::workspace_root(*folder).string());
  listing["searched"] = std::move(searched);
  listing["approvals_readable"] = readable;
  return listing;
}

CommandResult expand_skill_command(AppState& state, const std::optional<std::string>& workspace,
                                   const std::string& name) {
  const auto found = discover(state, workspace);
  const Skill* skill = skills::find_offered(found.discovery, name);
  if (!skill) return std::unexpected(skills::no_such_skill(found.discovery, name));
  return QUARRO_TRY(skills::read_skill_body(*skill));
}

// Saved under the skill's name, not its path, so the choice is not tied to one file.
CommandResult set_skill_enabled(AppState& state, const std::string& name, bool enabled) {
  QUARRO_TRY(skills::save_skill_enabled(state.connections, name, enabled));
  return nullptr;
}

CommandResult preview_skill(AppState& state, const std::string& path, const std::optional<std::string>& workspace) {
  const auto found = discover(state, workspace);
  const Skill* skill = QUARRO_TRY(offered_file(found.discovery, path));
  const auto text = QUARRO_TRY(read_for_review(path));
  // Taken over the whole text before review_text may shorten it. A truncated preview therefore
  // still carries the digest that approve_skill will compute from the full file.
  const auto digest = sha256_hex(text);
  const auto shown = skills::review_text(text);
  ordered_json preview;
  preview["name"] = skill->name;
  preview["source_label"] = skills::source_label(skill->source);
  preview["path"] = path;
  preview["digest"] = digest;
  preview["fingerprint"] = digest.substr(0, 16);
  preview["text"] = shown.text;
  preview["truncated"] = shown.truncated;
  return preview;
}

CommandResult approve_skill(AppState& state, const std::string& path, const std::string& digest,
                            const std::optional<std::string>& workspace) {
  const auto found = discover(state, workspace);
  const Skill* skill = QUARRO_TRY(offered_file(found.discovery, path));
  const auto text = QUARRO_TRY(read_for_review(path));
  // The file was read afresh just above, so equal digests mean that its text is still what the
  // preview was made from. Without this test, an edit made between the two calls would be approved
  // unread.
  if (sha256_hex(text) != digest)
    return std::unexpected(fmt::format(
        "{} changed while you were reading it, so quarro has not approved it. Read it again \u2014 what you saw is "
        "no longer what is on disk.",
        path));
  const auto connection = QUARRO_TRY(state.connections.open());
  QUARRO_TRY(skills::save_skill_approval(connection, path, digest, skill->name, skill->source));
  return nullptr;
}

// Runs no discovery and does not ask for the path to be on offer, so an approval can be withdrawn
// after its file has been moved or deleted.
CommandResult revoke_skill(AppState& state, const std::string& path) {
  QUARRO_TRY(skills::revoke_skill_approval(state.connections, path));
  return nullptr;
}

}  // namespace

// Asynchronous: they read files and wait on the history's busy timeout, which the dispatcher's thread must not.
std::vector<CommandEntry> skill_commands() {
  // Choices about skills take effect in the order the person made them.
  const InOrder kSkillLine{"skills", ""};
  // The three commands that write share the line; the three that just read stay out of it and need
  // not queue. Without the line, an approval and a revocation sent right after it could finish in
  // reverse and leave the skill approved.
  return {
      {"list_skills", CommandMode::Async, with_args(list_skills, optional_arg<std::string>("workspace"))},
      {"expand_skill_command", CommandMode::Async,
       with_args(expand_skill_command, optional_arg<std::string>("workspace"), arg<std::string>("name"))},
      {"set_skill_enabled", CommandMode::Async,
       with_args(set_skill_enabled, arg<std::string>("name"), arg<bool>("enabled")), kSkillLine},
      {"preview_skill", CommandMode::Async,
       with_args(preview_skill, arg<std::string>("path"), optional_arg<std::string>("workspace"))},
      {"approve_skill", CommandMode::Async,
       with_args(approve_skill, arg<std::string>("path"), arg<std::string>("digest"),
                 optional_arg<std::string>("workspace")),
       kSkillLine},
      {"revoke_skill", CommandMode::Async, with_args(revoke_skill, arg<std::string>("path")), kSkillLine},
  };
}

}  // namespace quarro::app
