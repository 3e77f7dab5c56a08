/*
 * Builds two lists from a Codex folder: models from its JSON cache and slash command names from
 * its prompts. Models are filtered into entries paired with a rank, sorted by it, then stripped
 * back to plain models. Input that is absent or has the wrong shape shortens a list without an
 * error, so a caller cannot tell an unreadable cache from an empty one.
 */
#include "runners/codex_lists.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/file_io.h"
#include "base/json.h"
#include "base/text.h"

namespace quarro::runners {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The largest rank, so the ascending sort puts these entries last; a priority clamped to this
// value ties with them.
constexpr std::int64_t kUnranked = std::numeric_limits<std::int64_t>::max();

struct Entry {
  std::int64_t rank;
  CodexModel model;
};

// An integer priority as it is, one beyond the signed range as the largest; anything else unranked.
std::int64_t rank_of(const json& entry) {
  const auto priority = entry.find("priority");
  if (priority == entry.end()) return kUnranked;
  // Asked first because is_number_integer is also true for unsigned numbers, and a plain
  // conversion would turn 2^63 negative and sort it to the front.
  if (priority->is_number_unsigned())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(priority->get<std::uint64_t>(), kUnranked));
  if (priority->is_number_integer()) return priority->get<std::int64_t>();
  return kUnranked;
}

std::vector<Entry> listed_entries(const json& models) {
  std::vector<Entry> out;
  for (const auto& element : models) {
    if (!element.is_object()) continue;
    const auto visibility = element.find("visibility");
    // A visibility that is not a string compares unequal to "list", so that entry is dropped too.
    if (visibility == element.end() || *visibility != "list") continue;
    const auto slug = element.find("slug");
    if (slug == element.end() || !slug->is_string()) continue;
    const auto display = element.find("display_name");
    const std::string id = slug->get<std::string>();
    out.push_back({rank_of(element), {id, display != element.end() && display->is_string() ? display->get<std::string>() : id}});
  }
  return out;
}

}  // namespace

nlohmann::ordered_json codex_model_to_json(const CodexModel& model) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = model.id;
  out["name"] = model.name;
  return out;
}

std::vector<CodexModel> list_codex_models(const std::optional<fs::path>& codex_folder) {
  if (!codex_folder) return {};
  const auto text = read_file(*codex_folder / "models_cache.json");
  if (!text) return {};
  const auto parsed = parse_json(*text, RepeatedNames::KeepLast);
  if (!parsed || !parsed->is_object()) return {};
  const auto models = parsed->find("models");
  if (models == parsed->end() || !models->is_array()) return {};
  auto entries = listed_entries(*models);
  // Priorities 5, 1, none, 1 for a, b, c, d come out as b, d, a, c.
  std::ranges::stable_sort(entries, {}, &Entry::rank);
  std::vector<CodexModel> out;
  for (auto& entry : entries) out.push_back(std::move(entry.model));
  return out;
}

std::vector<std::string> list_codex_commands(const std::optional<fs::path>& codex_folder) {
  std::vector<std::string> out(std::begin(kCodexBuiltinCommands), std::end(kCodexBuiltinCommands));
  if (!codex_folder) return out;
  std::error_code error;
  // Given an error code, a missing prompts folder leads to the return below and not to an
  // exception.
  fs::directory_iterator prompts(*codex_folder / "prompts", error);
  if (error) return out;
  for (auto it = prompts; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path& path = it->path();
    // A name that starts with its only "." (".md") has no extension.
    if (path.extension() != ".md") continue;
    const std::string stem = path.stem().string();
    // Duplicates stay: a prompt file diff.md adds a second "diff" after the built-in one.
    if (is_valid_utf8(stem)) out.push_back(stem);
  }
  return out;
}

}  // namespace quarro::runners
