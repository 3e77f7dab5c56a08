// The history database format as the ordered list of steps that build it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quarro::store {

// The schema version of a fully built file: the number of the last step.
inline constexpr int kSchemaVersion = 34;

// Step n (from 1) is entry n - 1: one SQL batch, run in one transaction.
std::span<const std::string> schema_steps();

// The tables kept beside the messages by triggers (each conversation's totals, the conversations that
// may hold orphaned messages) and the triggers that keep them. Rebuilding a table drops its triggers,
// so every open looks for all of these by name and by the table they belong to.
struct KeptObject {
  std::string_view name;
  std::string_view table;
};
std::span<const KeptObject> kept_by_triggers();
// Makes whatever of those is missing, drops every kept total (writes made without the triggers went
// unseen) and takes in the conversations with orphaned messages by a look at every message.
const std::string& restore_kept_by_triggers_sql();

}  // namespace quarro::store
