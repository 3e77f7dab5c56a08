// Whether a database file is a history this build can open: its tables, their columns and its version.
#pragma once

#include <expected>
#include <string>

#include "store/connection.h"

namespace quarro::store {

// Tells a history of this program from another program's database that happens to use the same
// table names. The file's tables (their definitions only, no rows) are made in a database of memory
// at the file's version, the schema steps it has not had are run there, and what they leave must
// hold every table and column the current format has. The file itself is only read. The error says
// what did not fit, for the log; callers word the refusal for the person.
std::expected<void, std::string> check_history_format(const Connection& file);

}  // namespace quarro::store
