// Undo of one recorded change: the file put back as it was, or a sentence saying why it is left alone.
#pragma once

#include <expected>
#include <string>

#include "changes/ledger.h"

namespace quarro::changes {

// One sentence for the person on success, one on refusal.
std::expected<std::string, std::string> undo_change(ChangeLedger& ledger, const std::string& path);

}  // namespace quarro::changes
