// A recorded change's line diff, as rows with a few lines of context around each change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "changes/ledger.h"

namespace quarro::changes {

enum class DiffKind { Add, Del, Ctx, Gap };

struct DiffRow {
  std::uint64_t n = 0;
  DiffKind kind = DiffKind::Ctx;
  std::string text;
};

inline constexpr std::size_t kDiffContext = 3;

std::vector<DiffRow> diff_rows(std::string_view old_text, std::string_view new_text);
nlohmann::ordered_json diff_rows_json(const std::vector<DiffRow>& rows);

// Error: "no recorded change for that file".
std::expected<std::vector<DiffRow>, std::string> change_diff(ChangeLedger& ledger, const std::string& path);

}  // namespace quarro::changes
