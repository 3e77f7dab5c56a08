/*
 * Turns a recorded change into rows of added, deleted and nearby unchanged lines. change_diff
 * finds the record by its key and hands both texts to diff_rows, which walks a table of
 * common-subsequence lengths back from the end to get the edits, then folds unchanged lines far
 * from an edit into counted gaps. diff_rows_json writes the rows as JSON.
 */
#include "changes/change_diff.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "changes/change_list.h"

namespace quarro::changes {

namespace fs = std::filesystem;

namespace {

const char* kind_name(DiffKind kind) {
  switch (kind) {
    case DiffKind::Add: return "add";
    case DiffKind::Del: return "del";
    case DiffKind::Ctx: return "ctx";
    case DiffKind::Gap: return "gap";
  }
  return "gap";
}


}  // namespace

// The meaning of n follows the kind: a line number in the new text for Add and Ctx, in the old
// text for Del, and a count of lines for Gap.
std::vector<DiffRow> diff_rows(std::string_view old_text, std::string_view new_text) {
  const auto old_lines = split_lines(old_text);
  const auto new_lines = split_lines(new_text);
  const auto table = lcs_length(old_lines, new_lines);
  if (!table)
    return {DiffRow{std::max(old_lines.size(), new_lines.size()), DiffKind::Gap,
                    "This file is too large to diff line by line."}};

  std::vector<DiffRow> ops;
  std::size_t i = old_lines.size(), j = new_lines.size();
  while (i > 0 || j > 0) {
    if (i > 0 && j > 0 && old_lines[i - 1] == new_lines[j - 1]) {
      ops.push_back({j, DiffKind::Ctx, std::string(new_lines[j - 1])});
      --i, --j;
    } else if (j == 0) {
      ops.push_back({i, DiffKind::Del, std::string(old_lines[i - 1])});
      --i;
    } else if (i == 0 || table->at(i, j - 1) >= table->at(i - 1, j)) {
      // A tie takes the addition first, so that after the reversal deletions come before
      // additions: "a" replaced by "b" is collected as Add b, Del a and returned as Del a, Add b.
      ops.push_back({j, DiffKind::Add, std::string(new_lines[j - 1])});
      --j;
    } else {
      ops.push_back({i, DiffKind::Del, std::string(old_lines[i - 1])});
      --i;
    }
  }
  std::reverse(ops.begin(), ops.end());

  // A line is shown when a change lies within kDiffContext lines of it.
  std::vector<bool> shown(ops.size(), false);
  std::size_t last_change = SIZE_MAX;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    if (ops[k].kind != DiffKind::Ctx) last_change = k;
    if (last_change != SIZE_MAX && k - last_change <= kDiffContext) shown[k] = true;
  }
  last_change = SIZE_MAX;
  // The forward pass marked the lines after a change, this one marks those before it: for a single
  // change at index 10 of 20, first 10 to 13, then 7 to 10. The rows are then a Gap of 7, seven
  // lines and a Gap of 6.
  for (std::size_t k = ops.size(); k-- > 0;) {
    if (ops[k].kind != DiffKind::Ctx) last_change = k;
    if (last_change != SIZE_MAX && last_change - k <= kDiffContext) shown[k] = true;
  }

  std::vector<DiffRow> rows;
  std::uint64_t hidden = 0;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    if (!shown[k]) {
      ++hidden;
      continue;
    }
    if (hidden > 0) rows.push_back({std::exchange(hidden, 0), DiffKind::Gap, {}});
    rows.push_back(std::move(ops[k]));
  }
  if (hidden > 0) rows.push_back({hidden, DiffKind::Gap, {}});
  return rows;
}

nlohmann::ordered_json diff_rows_json(const std::vector<DiffRow>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    nlohmann::ordered_json item;
    item["n"] = row.n;
    item["kind"] = kind_name(row.kind);
    // Lines of a file that is not UTF-8 are shown with replacement characters.
    item["text"] = is_valid_utf8(row.text) ? row.text : lossy_utf8(row.text);
    out.push_back(std::move(item));
  }
  return out;
}

std::expected<std::vector<DiffRow>, std::string> change_diff(ChangeLedger& ledger, const std::string& key) {
  const auto path = path_of_key(key);
  auto changes = ledger.changes.read();
  if (!changes || !path) return std::unexpected(std::string("no recorded change for that file"));
  auto found = (*changes)->find(fs::path(*path));
  if (found == (*changes)->end()) return std::unexpected(std::string("no recorded change for that file"));
  const FileChange& change = found->second;
  // Both views point into the record, so `changes` must stay alive until diff_rows has copied the
  // lines it keeps.
  return diff_rows(change.before ? std::string_view(*change.before) : std::string_view{}, change.after);
}

}  // namespace quarro::changes
