// The person's skill choices in the history database: on/off per name, approvals per file digest, and
// the first-run baseline that approves the skills already in their own folders.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "skills/discovery.h"
#include "store/connection.h"
#include "store/history_db.h"

namespace quarro::skills {

struct SkillApprovals {
  ApprovalMap approved;
  bool readable = false;  // false: reading failed, so the map is empty and every skill is held
};

// The stored choices; the empty map (every skill on) when they cannot be read, with
// "could not read skill settings ({}) — treating all as on" on standard error.
SkillPrefs load_skill_prefs(const store::ConnectionFactory& connections);

// The stored approvals, after taking the first-run baseline over the shared and user roots when it is
// still due. Unreadable: an empty map, readable false, and "could not read skill approvals ({}) — holding
// every skill quarro found on disk" on standard error.
SkillApprovals load_skill_approvals(const store::ConnectionFactory& connections, const SkillRoots& roots);

// Records (or replaces) the approval of `path`'s content. Error: "save skill approval: {}".
std::expected<void, std::string> save_skill_approval(const store::Connection& connection, std::string_view path,
                                                     std::string_view digest, std::string_view name,
                                                     SkillSource source);

// Errors: the open's text, "save skill setting: {}".
std::expected<void, std::string> save_skill_enabled(const store::ConnectionFactory& connections,
                                                    std::string_view name, bool enabled);

// Withdrawing an approval that is not on record succeeds. Errors: the open's text,
// "withdraw skill approval: {}".
std::expected<void, std::string> revoke_skill_approval(const store::ConnectionFactory& connections,
                                                       std::string_view path);

}  // namespace quarro::skills
