// The history database format as the ordered list of steps that build it.
#pragma once

#include <span>
#include <string>

namespace quarro::store {

// The schema version of a fully built file: the number of the last step.
inline constexpr int kSchemaVersion = 34;

// Step n (from 1) is entry n - 1: one SQL batch, run in one transaction.
std::span<const std::string> schema_steps();

}  // namespace quarro::store
