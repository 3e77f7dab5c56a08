/*
 * Asks an endpoint which models it serves and turns the reply into rows, teaching the provider
 * what it learns on the way. list_provider_models picks a route by discovery mode: fixed rows,
 * Ollama's tags, or the paged models listing, which for LM Studio is followed by a second request
 * for context lengths. The routes write quirks and prices to the provider while they parse, so a
 * listing that fails on a later page has already changed it. The model cache and the configured
 * prices are written last, once the listing has succeeded.
 */
#include "gateway/discovery.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <future>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "gateway/chat_call.h"
#include "gateway/keys.h"
#include "gateway/provider_json.h"

namespace quarro::gateway {
namespace {

// Matched at the start of the lower-cased id; an id with something in front, such as
// "vendor/text-embedding-3", is caught by the fragments below instead.
constexpr std::string_view kNonChatPrefixes[] = {
    "text-embedding", "embed",           "nomic-embed",      "whisper", "tts-",   "dall-e", "gpt-image", "sora",
    "omni-moderation", "text-moderation", "stable-diffusion", "flux",    "rerank", "bge-",   "davinci-",  "babbage-"};
constexpr std::string_view kNonChatFragments[] = {"-embed",  "embedding", "-tts",       "-transcribe",
                                                  "-realtime", "-audio",  "moderation", "-rerank"};
// Listings that page forever are cut off here.
constexpr int kMaxListingPages = 100;

bool all_digits(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The undated base of an id, when its ending is a date.
std::optional<std::string_view> dated_base(std::string_view id) {
  // The shapes are read from the right. In "x-20250101" the last part has 8 digits, so the base is
  // "x". In "x-2025-01-01" the last part has 2, so the parts before it must have 2 and 4 digits,
  // which again leaves "x". Digits are counted but not checked as a calendar date. A hyphen at
  // position 0 gives nullopt, since the base would be empty.
  auto last = id.rfind('-');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view suffix = id.substr(last + 1);
  if (all_digits(suffix, 8) || all_digits(suffix, 4)) {
    if (last == 0) return std::nullopt;
    return id.substr(0, last);
  }
  if (!all_digits(suffix, 2) || last == 0) return std::nullopt;
  auto second = id.rfind('-', last - 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (!all_digits(id.substr(second + 1, last - second - 1), 2) || second == 0) return std::nullopt;
  auto third = id.rfind('-', second - 1);
  if (third == std::string_view::npos) return std::nullopt;
  if (!all_digits(id.substr(third + 1, second - third - 1), 4) || third == 0) return std::nullopt;
  return id.substr(0, third);
}

// A per-token price text, as dollars per million tokens.
std::optional<double> per_token_price(const nlohmann::json& pricing, std::string_view name) {
  const std::string* text = string_member(pricing, name);
  if (!text) return std::nullopt;
  std::string_view view = trim_unicode(*text);
  double value = 0;
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  // The number must use up the whole trimmed text, so "0.01 USD" gives no price rather than 0.01.
  // Negative values and NaN are dropped too, while zero stays a real price. "0.000003" per token
  // becomes 3 dollars per million.
  if (ec != std::errc() || end != view.data() + view.size() || std::isnan(value) || value < 0) return std::nullopt;
  return value * 1'000'000;
}

std::optional<std::uint32_t> low_32_bits(const nlohmann::json& entry, std::string_view name) {
  if (auto count = count_member(entry, name)) return static_cast<std::uint32_t>(*count);
  return std::nullopt;
}

// Callers append "/models", so a base ending in "/v1//" has to become "/v1" to give a single slash
// between the two.
std::string strip_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::vector<std::pair<std::string, std::string>> listing_headers(const HttpProvider& provider) {
  const Endpoint& endpoint = provider.endpoint();
  std::vector<std::pair<std::string, std::string>> headers(endpoint.extra_headers.begin(), endpoint.extra_headers.end());
  // A key held by the provider wins over one resolved from the endpoint. sends_key looks in the
  // same two places, so a change to where keys come from must be made in both.
  std::string key = provider.api_key();
  if (key.empty()) key = resolve_api_key(endpoint).key;
  switch (endpoint.auth.kind) {
    case AuthMode::Kind::None:
      break;
    case AuthMode::Kind::Bearer:
      headers.emplace_back("Authorization", fmt::format("Bearer {}", key));
      break;
    case AuthMode::Kind::XApiKey:
      headers.emplace_back("x-api-key", key);
      break;
    case AuthMode::Kind::Header:
      headers.emplace_back(endpoint.auth.header_name, key);
      break;
  }
  return headers;
}

void read_listing_entry(HttpProvider& provider, const nlohmann::json& entry, std::vector<ModelInfo>& rows) {
  const std::string* id = string_member(entry, "id");
  // Entries without a text id and models that cannot chat are skipped before anything is stored,
  // so they leave no row, quirks or price behind.
  if (!id || !is_chat_model(*id)) return;
  const Endpoint& endpoint = provider.endpoint();
  const bool anthropic = endpoint.discovery == DiscoveryMode::AnthropicModels;
  ModelInfo row;
  row.id = *id;
  const std::string* display = string_member(entry, "display_name");
  row.name = display ? *display : *id;
  row.protocol = endpoint.protocol;
  row.provider = provider_kind_from_name(endpoint.id);
  // A context window beyond 32 bits is the largest one, not whatever its low bits say.
  std::optional<std::uint32_t> context;
  if (auto tokens = count_member(entry, "max_input_tokens")) context = saturating_context_window(*tokens);
  // The row has no way to say "unknown" and uses 0 for it, while the quirks below keep the empty
  // optional.
  row.context_window = context.value_or(0);
  const nlohmann::json* pricing = object_member(entry, "pricing");
  if (pricing) {
    row.input_per_m = per_token_price(*pricing, "prompt");
    row.output_per_m = per_token_price(*pricing, "completion");
  }
  rows.push_back(row);

  ModelQuirks quirks;
  quirks.context_window = context;
  quirks.max_output_tokens = low_32_bits(entry, "max_tokens");
  if (anthropic) {
    quirks.third_flag = Tristate::Yes;
    quirks.tool_call_style = ToolCallStyle::ToolInterface;
  }
  provider.set_quirks(*id, quirks);

  // A price is recorded when both the prompt and the completion side could be read; with one side
  // alone the row keeps that figure but the provider gets no rate. The three cache prices are
  // optional and are passed on as nullopt when absent.
  if (pricing && row.input_per_m && row.output_per_m) {
    RateEntry price{*row.input_per_m, *row.output_per_m, per_token_price(*pricing, "input_cache_read"),
                    per_token_price(*pricing, "input_cache_write"), per_token_price(*pricing, "input_cache_write_1h")};
    provider.set_discovered_price(*id, price);
  }
}

std::expected<std::vector<ModelInfo>, GatewayError> list_models_endpoint(HttpProvider& provider, std::stop_token stop) {
  const Endpoint& endpoint = provider.endpoint();
  const std::string base = strip_trailing_slashes(endpoint.base_url);
  // This check comes before the headers are built and any request goes out, so a refused address
  // never receives the key. An endpoint without a key may still be listed over plain http.
  if (sends_key(provider) && !key_may_travel_to(base))
    return std::unexpected(GatewayError::other(key_refused_over_http(base)));
  const HttpClient client = listing_http_client();
  auto headers = listing_headers(provider);
  if (auto checked = check_headers(headers); !checked) return std::unexpected(GatewayError::http(checked.error()));

  std::vector<ModelInfo> rows;
  std::string after;
  for (int page = 0; page < kMaxListingPages; ++page) {
    HttpRequest request{"GET", base + "/models", headers, {}};
    // The first page is asked for without a cursor, because `after` is still empty then.
    if (!after.empty()) request.url += "?after_id=" + after;
    auto reply = client.send(request, stop);
    if (!reply) return std::unexpected(GatewayError::http(reply.error()));
    if (reply->status < 200 || reply->status > 299)
      return std::unexpected(GatewayError::api(reply->status, lossy_utf8(reply->body)));
    auto parsed = parse_provider_json(reply->body);
    if (!parsed) return std::unexpected(GatewayError::http(std::move(parsed.error())));
    const nlohmann::json& body = *parsed;
    if (const nlohmann::json* data = member(body, "data"); data && data->is_array())
      for (const auto& entry : *data) read_listing_entry(provider, entry, rows);
    // Anthropic-style listings come in pages; the next one starts after the last id.
    const nlohmann::json* more = member(body, "has_more");
    const std::string* last_id = string_member(body, "last_id");
    // Paging goes on while the reply says there is more and names a new last id. An id equal to
    // the one just sent would fetch the same page again, so it ends the loop as well.
    if (endpoint.discovery != DiscoveryMode::AnthropicModels || !more || !more->is_boolean() || !more->get<bool>() ||
        !last_id || last_id->empty() || *last_id == after)
      break;
    after = *last_id;
  }
  // Aliases are dropped after the last page, since a dated id and its plain name may arrive on
  // different pages.
  return drop_dated_aliases(std::move(rows));
}

std::optional<std::uint64_t> context_in_range(const nlohmann::json& element, std::string_view name) {
  auto value = count_member(element, name);
  // The upper bound is the largest 32-bit value, so callers can cast the result to uint32_t
  // without loss. Zero counts as no length.
  if (!value || *value < 1 || *value > 4'294'967'295ULL) return std::nullopt;
  return value;
}

// Refines rows that are already listed and never adds any. A failed request or unreadable reply
// returns early and leaves the rows as they were, so the listing itself still succeeds.
void apply_lm_studio_context(HttpProvider& provider, std::vector<ModelInfo>& rows, std::stop_token stop) {
  auto reply =
      listing_http_client().send({"GET", native_root(provider.endpoint().base_url) + "/api/v0/models", {}, {}}, stop);
  if (!reply) return;
  auto parsed = parse_provider_json(reply->body);
  if (!parsed) return;
  const nlohmann::json& body = *parsed;
  const nlohmann::json* data = member(body, "data");
  if (!data || !data->is_array()) return;
  for (const auto& element : *data) {
    const std::string* id = string_member(element, "id");
    if (!id) continue;
    auto row = std::find_if(rows.begin(), rows.end(), [&](const ModelInfo& r) { return r.id == *id; });
    if (row == rows.end()) continue;
    const std::string* state = string_member(element, "state");
    std::optional<std::uint64_t> length;
    if (state && *state == "loaded") {
      // For a loaded model the length it was loaded with takes priority over the largest it
      // supports: loaded with 8192 out of 131072, it gets 8192. The maximum stands in when the
      // loaded length cannot be read as a count. A count that is out of range, such as 0, does not
      // fall back and leaves the row alone.
      if (auto loaded = count_member(element, "loaded_context_length")) {
        length = context_in_range(element, "loaded_context_length");
      } else {
        length = context_in_range(element, "max_context_length");
      }
    } else {
      length = context_in_range(element, "max_context_length");
    }
    if (!length) continue;
    row->context_window = static_cast<std::uint32_t>(*length);
    // Starts from the quirks the listing stored, so that changing the context window keeps the
    // output limit read from there.
    ModelQuirks quirks = provider.quirks_for(*id).value_or(ModelQuirks{});
    quirks.context_window = static_cast<std::uint32_t>(*length);
    provider.set_quirks(*id, quirks);
  }
}

std::string ollama_display_name(const std::string& name, const std::optional<std::string>& parameters,
                                 std::optional<std::uint64_t> size) {
  constexpr std::string_view dot = "  \u00b7  ";
  // Sizes are in decimal gigabytes: 4700000000 bytes with parameters "8B" gives "name  ·  8B, 4.7
  // GB".
  if (parameters && size) return fmt::format("{}{}{}, {:.1f} GB", name, dot, *parameters, *size / 1e9);
  if (parameters) return fmt::format("{}{}{}", name, dot, *parameters);
  if (size) return fmt::format("{}{}{:.1f} GB", name, dot, *size / 1e9);
  return name;
}

}  // namespace

bool sends_key(const HttpProvider& provider) {
  if (provider.endpoint().auth.kind == AuthMode::Kind::None) return false;
  return !provider.api_key().empty() || !resolve_api_key(provider.endpoint()).key.empty();
}

bool key_may_travel_to(std::string_view base_url) {
  std::string lowered = ascii_lower(trim_unicode(base_url));
  if (lowered.starts_with("https://")) return true;
  if (!lowered.starts_with("http://")) return false;
  std::string_view rest = std::string_view(lowered).substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Text before the last "@" is user information and not the host, so "localhost@other" is judged
  // as "other".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest;
  if (host.starts_with("[")) {
    // A bracketed IPv6 host contains colons itself, so it is cut after "]" and not at the first
    // colon. Without a closing bracket, npos + 1 wraps to 0, the host is empty and the answer is
    // false.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  // Digits and exactly three dots are required before the "127." test, because a name such as
  // "127.0.0.1.other" starts the same way but can resolve to another machine.
  const bool ipv4_literal =
      !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos &&
      std::count(host.begin(), host.end(), '.') == 3;
  return host == "localhost" || host == "[::1]" || (ipv4_literal && host.starts_with("127."));
}

std::string key_refused_over_http(std::string_view base_url) {
  return fmt::format(
      "Refused to send the API key to {} over plain http — keys travel only over https, or to this computer.",
      base_url);
}

bool is_chat_model(std::string_view id) {
  std::string lowered = ascii_lower(id);
  for (auto prefix : kNonChatPrefixes)
    if (lowered.starts_with(prefix)) return false;
  for (auto fragment : kNonChatFragments)
    if (lowered.find(fragment) != std::string::npos) return false;
  return true;
}

std::vector<ModelInfo> drop_dated_aliases(std::vector<ModelInfo> rows) {
  // The ids are copied before rows are erased, so lookups don't depend on the vector while
  // erase_if moves its elements. A dated id whose plain name is not listed stays. The transparent
  // comparator allows lookup by string_view.
  std::set<std::string, std::less<>> known;
  for (const auto& row : rows) known.insert(row.id);
  std::erase_if(rows, [&](const ModelInfo& row) {
    auto base = dated_base(row.id);
    return base && known.contains(*base);
  });
  return rows;
}

std::optional<std::uint32_t> ollama_context_length(std::string_view root, std::string_view model_id,
                                                   std::stop_token stop) {
  nlohmann::json request_body = {{"model", std::string(model_id)}};
  auto reply = listing_http_client().send({"POST", fmt::format("{}/api/show", root), {{"Content-Type", "application/json"}},
                                           LargeText(to_json_text(request_body))},
                                          stop);
  if (!reply) return std::nullopt;
  auto parsed = parse_provider_json(reply->body);
  if (!parsed) return std::nullopt;
  const nlohmann::json& body = *parsed;
  const nlohmann::json* info = object_member(body, "model_info");
  if (!info) return std::nullopt;
  // The length sits under a key named after the model family, as in "llama.context_length". The
  // family comes from the details when they have one, otherwise from the architecture entry.
  const nlohmann::json* family = nullptr;
  if (const nlohmann::json* details = object_member(body, "details"); details && member(*details, "family"))
    family = member(*details, "family");
  else
    family = member(*info, "general.architecture");
  const nlohmann::json* candidate = nullptr;
  if (family && family->is_string()) candidate = member(*info, fmt::format("{}.context_length", family->get<std::string>()));
  // If the family gives no matching key, the first key with the right ending is taken. A key that
  // was found but holds no usable number does not lead here; it gives nullopt further down.
  if (!candidate) {
    for (auto it = info->begin(); it != info->end(); ++it) {  // nlohmann::json keeps members in byte order
      if (it.key().size() >= 15 && it.key().ends_with(".context_length")) {
        candidate = &*it;
        break;
      }
    }
  }
  if (!candidate) return std::nullopt;
  std::optional<std::uint64_t> value;
  if (candidate->is_number_unsigned()) value = candidate->get<std::uint64_t>();
  else if (candidate->is_number_integer() && candidate->get<std::int64_t>() >= 0) value = candidate->get<std::int64_t>();
  if (!value || *value == 0) return std::nullopt;
  return saturating_context_window(*value);
}

std::expected<std::vector<ModelInfo>, GatewayError> list_ollama_models(HttpProvider& provider, std::stop_token stop) {
  const Endpoint& endpoint = provider.endpoint();
  const std::string root = native_root(endpoint.base_url);
  auto reply = listing_http_client().send({"GET", root + "/api/tags", {}, {}}, stop);
  if (!reply) return std::unexpected(GatewayError::http(reply.error()));
  auto parsed = parse_provider_json(reply->body);
  if (!parsed) return std::unexpected(GatewayError::http(std::move(parsed.error())));
  const nlohmann::json& body = *parsed;
  std::vector<ModelInfo> rows;
  const nlohmann::json* models = member(body, "models");
  if (!models || !models->is_array()) return rows;
  for (const auto& entry : *models) {
    const std::string* name = string_member(entry, "name");
    if (!name) continue;
    std::optional<std::uint64_t> size = count_member(entry, "size");
    // A size of 0 is treated as unknown, so the display name does not show "0.0 GB" and
    // classify_fit is not given a model that weighs nothing.
    if (size == 0) size.reset();
    std::optional<std::string> parameters;
    if (const nlohmann::json* details = object_member(entry, "details"))
      if (const std::string* text = string_member(*details, "parameter_size")) parameters = *text;
    ModelInfo row;
    row.id = *name;
    row.name = ollama_display_name(*name, parameters, size);
    row.protocol = endpoint.protocol;
    row.provider = provider_kind_from_name(endpoint.id);
    row.size_bytes = size;
    row.fit = classify_fit(size, provider.total_memory());
    rows.push_back(std::move(row));
    // The second pass below changes quirks just where the provider already has some, so a blank
    // set is stored for each listed model first.
    provider.set_quirks(*name, ModelQuirks{});
  }
  std::vector<std::future<std::optional<std::uint32_t>>> lengths;
  lengths.reserve(rows.size());
  for (const auto& row : rows)
    lengths.push_back(
        std::async(std::launch::async, [root, id = row.id, stop] { return ollama_context_length(root, id, stop); }));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Futures are in row order, so index i belongs to rows[i]. A model whose length could not be
    // read keeps its row, without a context window from this pass.
    auto length = lengths[i].get();
    if (!length) continue;
    rows[i].context_window = *length;
    if (auto quirks = provider.quirks_for(rows[i].id)) {
      quirks->context_window = *length;
      provider.set_quirks(rows[i].id, *quirks);
    }
  }
  return rows;
}

std::expected<std::vector<ModelInfo>, GatewayError> list_provider_models(HttpProvider& provider, std::stop_token stop) {
  // Lives until the function returns, so it spans the requests as well as the cache and price
  // updates at the end.
  const HttpProvider::Listing listing(provider);
  const Endpoint& endpoint = provider.endpoint();
  std::expected<std::vector<ModelInfo>, GatewayError> rows;
  switch (endpoint.discovery) {
    case DiscoveryMode::Static:
      rows = static_model_infos(endpoint);
      break;
    case DiscoveryMode::OllamaTags:
      rows = list_ollama_models(provider, stop);
      break;
    case DiscoveryMode::OpenAiModels:
      rows = list_models_endpoint(provider, stop);
      if (rows && provider_kind_from_name(endpoint.id).known == ProviderKind::Known::LmStudio)
        apply_lm_studio_context(provider, *rows, stop);
      break;
    case DiscoveryMode::AnthropicModels:
      rows = list_models_endpoint(provider, stop);
      break;
  }
  if (!rows) return rows;
  // An empty but successful listing leaves the previously cached models in place.
  if (!rows->empty()) provider.set_cached_models(*rows);
  // Configured prices fill gaps and do not replace a price the listing supplied, which is why this
  // runs after discovery.
  if (provider.configured_prices)
    for (const auto& row : *rows)
      if (!provider.discovered_price(row.id)) provider.set_discovered_price(row.id, *provider.configured_prices);
  return rows;
}

}  // namespace quarro::gateway
