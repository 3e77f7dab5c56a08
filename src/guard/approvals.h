// Per-folder memory of the guard: remembered "allow always" answers and the folder's trust level.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "guard/risk.h"
#include "guard/trust_level.h"
#include "store/shared_db.h"

namespace quarro::guard {

// "Bash:head:{}" for a plain build, test or read-only command from the fixed head list;
// "Bash:sha256:{}" or "{tool}:sha256:{}" with the digest of the input's compact, name-ordered JSON.
std::string approval_rule_key(std::string_view tool, const nlohmann::json& input);

// True when the folder remembers an approval under `rule_key` at `risk` or above; false on any failure.
// One indexed read on the shared handle: it runs on every tool call.
bool remembered_approval(const store::SharedDb& db, const std::filesystem::path& folder, std::string_view rule_key,
                         Risk risk);

// Stores (or replaces) the rule. Errors: "db lock: {}", "remember approval: {}".
std::expected<void, std::string> remember_approval(const store::SharedDb& db, const std::filesystem::path& folder,
                                                   std::string_view rule_key, Risk risk, std::string_view detail);

// The folder's level; guarded when none is stored or anything fails.
TrustLevel load_workspace_trust(const store::SharedDb& db, std::string_view folder);

// Errors: "db lock: {}", "save trust level: {}".
std::expected<void, std::string> save_workspace_trust(const store::SharedDb& db, std::string_view folder,
                                                      TrustLevel level);

}  // namespace quarro::guard
