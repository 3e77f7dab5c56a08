/*
 * Works out what token usage costs. parse_rate_manifest turns a JSON manifest into rates per
 * million tokens, RateTable finds the rates for a model, compute_cost multiplies them by the
 * counts, and sum_turn_cost adds up the models of a turn. Discovered rates and the manifest each
 * have their own mutex, and lookups hand out copies, so no lock is held while costs are computed.
 * The last two functions add and subtract the usage counts themselves.
 */
#include "gateway/cost.h"

#include <mutex>

#include "gateway/embedded_texts.h"
#include "gateway/provider_json.h"

namespace quarro::gateway {
namespace {

using nlohmann::json;

// A missing member and one that isn't a number, such as "3" in quotes, both give nullopt, which
// lets the caller try another name.
std::optional<double> number_member(const json& value, std::string_view name) {
  const json* m = member(value, name);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

// Input and cache-read rates are looked up under two names, the first winning. Missing input and
// output rates become 0, but missing cache rates stay unset, because compute_cost treats an unset
// rate differently from a zero one.
RateEntry active_row(const json& entry) {
  RateEntry row;
  row.input_per_m = number_member(entry, "input_per_m").or_else([&] { return number_member(entry, "input_cache_miss_per_m"); }).value_or(0);
  row.cache_read_per_m =
      number_member(entry, "cache_read_per_m").or_else([&] { return number_member(entry, "input_cache_hit_per_m"); });
  row.cache_write_5m_per_m = number_member(entry, "cache_write_5m_per_m");
  row.cache_write_1h_per_m = number_member(entry, "cache_write_1h_per_m");
  row.output_per_m = number_member(entry, "output_per_m").value_or(0);
  return row;
}

// Members in ascending byte order of their keys (nlohmann::json keeps objects sorted).
template <class Visit>
void visit_sorted(const json& object, Visit visit) {
  for (auto it = object.begin(); it != object.end(); ++it) visit(it.key(), it.value());
}

// At a rate of 3, 500,000 tokens cost 3 * 500,000 / 1,000,000 = 1.5.
double per_m(double rate, std::uint64_t tokens) { return rate * static_cast<double>(tokens) / 1'000'000.0; }

}  // namespace

std::string_view builtin_rate_manifest_text() { return kBuiltinRateManifestJson; }

RateMap parse_rate_manifest(const json& manifest) {
  RateMap rates;
  if (!manifest.is_object()) return rates;
  if (const json* active = object_member(manifest, "active"); active && !active->empty()) {
    visit_sorted(*active, [&](const std::string& key, const json& entry) {
      if (!entry.is_object()) {
        rates[key] = RateEntry{};
        return;
      }
      const std::string* id = string_member(entry, "model_id");
      // If two entries name the same model_id, the one with the later key in byte order replaces
      // the other.
      rates[id ? *id : key] = active_row(entry);
    });
  }
  // Read after the active rows, so an engine row replaces an active one with the same model id.
  if (const json* engines = object_member(manifest, "engines"); engines && !engines->empty()) {
    visit_sorted(*engines, [&](const std::string&, const json& entry) {
      if (!entry.is_object()) return;
      const std::string* id = string_member(entry, "model_id");
      if (!id || (id->size() >= 3 && id->starts_with("TBD"))) return;
      const json* list = member(entry, "rates");
      if (!list || !list->is_array()) return;
      std::vector<double> numbers;
      for (const auto& v : *list) {
        if (v.is_number()) numbers.push_back(v.get<double>());
      }
      // Rates are given by position: input, cache read, output, one-hour cache write. A list of 3,
      // 0.3, 15 gives those first three and leaves the write rate unset.
      auto at = [&](std::size_t i) { return i < numbers.size() ? std::optional<double>(numbers[i]) : std::nullopt; };
      RateEntry row;
      row.input_per_m = at(0).value_or(0);
      row.cache_read_per_m = at(1);
      row.output_per_m = at(2).value_or(0);
      row.cache_write_1h_per_m = at(3);
      rates[*id] = row;
    });
  }
  return rates;
}

// Tries the exact id, then the id without the part up to its first slash, then the longest key
// that is a prefix ending at '-' or '/'. With keys "alpha" and "alpha-2", the id "alpha-2-mini"
// takes "alpha-2", while "alpha-20" takes "alpha", since the '0' after "alpha-2" is no boundary.
std::optional<RateEntry> lookup_rates(const RateMap& rates, std::string_view model_id) {
  const std::string id(model_id);
  if (auto it = rates.find(id); it != rates.end()) return it->second;
  if (const auto slash = model_id.find('/'); slash != std::string_view::npos) {
    if (auto it = rates.find(std::string(model_id.substr(slash + 1))); it != rates.end()) return it->second;
  }
  const RateEntry* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [key, entry] : rates) {
    if (!model_id.starts_with(key)) continue;
    // A key as long as the id has no following character to test, so this check must come before
    // the indexing.
    const bool whole = key.size() == model_id.size();
    if (!whole && model_id[key.size()] != '-' && model_id[key.size()] != '/') continue;
    if (!best || key.size() > best_len) {
      best = &entry;
      best_len = key.size();
    }
  }
  if (best) return *best;
  return std::nullopt;
}

// The sources are asked in order of precedence. Discovered rates match by exact id only, while the
// manifest gets the full lookup, so even a prefix match there beats an exact built-in one. Each
// block releases its lock before the next source is tried, so the two mutexes are never held
// together.
std::optional<RateEntry> RateTable::rates_for(std::string_view model_id) const {
  {
    std::shared_lock lock(discovered_->mutex);
    if (auto it = discovered_->rates.find(std::string(model_id)); it != discovered_->rates.end()) return it->second;
  }
  {
    std::shared_lock lock(manifest_->mutex);
    if (auto found = lookup_rates(manifest_->rates, model_id)) return found;
  }
  return lookup_rates(builtin_, model_id);
}

void RateTable::set_discovered(const std::string& model_id, RateEntry entry) {
  std::unique_lock lock(discovered_->mutex);
  discovered_->rates[model_id] = entry;
}

// The map is swapped whole under the exclusive lock, so a reader sees either the old manifest or
// the new one, never a mix.
void RateTable::replace_manifest(RateMap rates) {
  std::unique_lock lock(manifest_->mutex);
  manifest_->rates = std::move(rates);
}

std::optional<Cost> compute_cost(const RateEntry& r, const Usage& u) {
  Cost cost;
  cost.input_cost = per_m(r.input_per_m, u.input_tokens);
  cost.output_cost = per_m(r.output_per_m, u.output_tokens);
  // Without a cache-read rate, cached tokens are priced at the full input rate.
  if (u.cache_read_tokens) cost.cache_read_cost = per_m(r.cache_read_per_m.value_or(r.input_per_m), *u.cache_read_tokens);
  // The split counts are preferred, and the undivided count is used only when neither is present,
  // so writes aren't charged twice. With rates of 3.75 and 6, 200,000 five-minute and 100,000
  // one-hour tokens cost 0.75 + 0.6 = 1.35.
  if (u.cache_write_5m_tokens && u.cache_write_1h_tokens) {
    cost.cache_write_cost = per_m(r.cache_write_5m_per_m.value_or(0), *u.cache_write_5m_tokens) +
                            per_m(r.cache_write_1h_per_m.value_or(0), *u.cache_write_1h_tokens);
  } else if (u.cache_write_5m_tokens) {
    if (r.cache_write_5m_per_m) cost.cache_write_cost = per_m(*r.cache_write_5m_per_m, *u.cache_write_5m_tokens);
  } else if (u.cache_write_1h_tokens) {
    if (r.cache_write_1h_per_m) cost.cache_write_cost = per_m(*r.cache_write_1h_per_m, *u.cache_write_1h_tokens);
  } else if (u.cache_write_tokens) {
    // An undivided count doesn't say how long the writes last: the five-minute rate is used if
    // there is one, else the one-hour rate. With neither, the write cost stays unset.
    if (auto rate = r.cache_write_5m_per_m ? r.cache_write_5m_per_m : r.cache_write_1h_per_m) {
      cost.cache_write_cost = per_m(*rate, *u.cache_write_tokens);
    }
  }
  double total = cost.input_cost + cost.output_cost;
  if (cost.cache_read_cost) total += *cost.cache_read_cost;
  if (cost.cache_write_cost) total += *cost.cache_write_cost;
  cost.total = total;
  return cost;
}

std::optional<Cost> compute_cost(const RateTable& table, std::string_view model_id, const Usage& usage) {
  const auto rates = table.rates_for(model_id);
  // No rates means the cost is unknown, which callers must keep apart from a cost of zero.
  if (!rates) return std::nullopt;
  return compute_cost(*rates, usage);
}

// One model without rates makes the whole sum unknown, so a partial total isn't passed off as the
// full one. Models in left_out are skipped before the lookup and can't cause that. An empty map
// gives a cost of zero.
std::optional<Cost> sum_turn_cost(const std::map<std::string, Usage>& usage_by_model,
                                  const std::set<std::string>& left_out, const RateTable& table) {
  Cost sum;
  for (const auto& [model, usage] : usage_by_model) {
    if (left_out.contains(model)) continue;
    const auto cost = compute_cost(table, model, usage);
    if (!cost) return std::nullopt;
    sum.input_cost += cost->input_cost;
    sum.output_cost += cost->output_cost;
    // Stays unset until some model has a cache-read cost, so "none reported" remains distinct from
    // zero.
    if (cost->cache_read_cost) sum.cache_read_cost = sum.cache_read_cost.value_or(0) + *cost->cache_read_cost;
    if (cost->cache_write_cost) sum.cache_write_cost = sum.cache_write_cost.value_or(0) + *cost->cache_write_cost;
  }
  sum.total = sum.input_cost + sum.output_cost + sum.cache_read_cost.value_or(0) + sum.cache_write_cost.value_or(0);
  return sum;
}

// Sums stop at kMaxTokenCount. The cap is applied after the addition, so it relies on a + b itself
// not wrapping. An optional count absent on both sides stays absent; absent plus 5 gives 5.
void add_usage(Usage& into, const Usage& more) {
  const auto sum = [](std::uint64_t a, std::uint64_t b) { return std::min(a + b, kMaxTokenCount); };
  const auto add = [&](std::optional<std::uint64_t>& to, std::optional<std::uint64_t> count) {
    if (count) to = sum(to.value_or(0), *count);
  };
  into.input_tokens = sum(into.input_tokens, more.input_tokens);
  into.output_tokens = sum(into.output_tokens, more.output_tokens);
  add(into.cache_read_tokens, more.cache_read_tokens);
  add(into.cache_write_tokens, more.cache_write_tokens);
  add(into.cache_write_5m_tokens, more.cache_write_5m_tokens);
  add(into.cache_write_1h_tokens, more.cache_write_1h_tokens);
  add(into.calls, more.calls);
  add(into.reasoning_tokens, more.reasoning_tokens);
}

// A count that went down gives 0 rather than wrapping around: 100 after 120 is 0, 120 after 100 is
// 20. A cache count is set only if the later usage has it, and one missing from the earlier usage
// is taken as 0.
Usage usage_grown_by(const Usage& later, const Usage& earlier) {
  const auto less = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  const auto less_cache = [&](const std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b) {
    return a ? std::optional(less(*a, b.value_or(0))) : std::nullopt;
  };
  Usage out;
  out.input_tokens = less(later.input_tokens, earlier.input_tokens);
  out.output_tokens = less(later.output_tokens, earlier.output_tokens);
  out.cache_read_tokens = less_cache(later.cache_read_tokens, earlier.cache_read_tokens);
  out.cache_write_tokens = less_cache(later.cache_write_tokens, earlier.cache_write_tokens);
  out.cache_write_5m_tokens = less_cache(later.cache_write_5m_tokens, earlier.cache_write_5m_tokens);
  out.cache_write_1h_tokens = less_cache(later.cache_write_1h_tokens, earlier.cache_write_1h_tokens);
  return out;
}

}  // namespace quarro::gateway
