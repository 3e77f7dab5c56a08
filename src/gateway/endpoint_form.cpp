/*
 * Turns a typed provider form into an endpoint and tries it out by listing its models.
 * test_endpoint settles the id, builds and validates the endpoint, finds a key, then lets
 * probe_endpoint try the candidate protocols in order until one lists. A form that is not valid
 * comes back as the unexpected value, whereas a missing key or failed probe is an ordinary result
 * with `ok` unset and a sentence in `error`. The id must be settled before the key is looked up,
 * because stored keys are found by id.
 */
#include "gateway/endpoint_form.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/try.h"
#include "gateway/discovery.h"
#include "gateway/keys.h"
#include "gateway/registry.h"

namespace quarro::gateway {
namespace {

constexpr std::string_view kNoKeyText = "No key to test yet — paste one in the box above, then press Save key.";

// Used both for building the endpoint and for comparing addresses in probe_key, so that a trailing
// slash or stray space does not make one address look like two.
std::string normalised_address(std::string_view typed) {
  std::string_view address = trim_unicode(typed);
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address);
}

std::string derived_id(std::string_view label) {
  std::string lowered = unicode_lower(trim_unicode(label));
  std::string id;
  bool separator = false;
  for (char c : lowered) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
      separator = true;
      continue;
    }
    // A run of other characters becomes one hyphen, written when the next kept character arrives,
    // so none appears at either end: "My Provider (EU)" gives "my-provider-eu". Bytes outside
    // ASCII count as separators, and a label with no ASCII letters or digits ends up as
    // "provider".
    if (separator && !id.empty()) id += '-';
    separator = false;
    id += c;
  }
  return id.empty() ? "provider" : id;
}

std::optional<std::string> price_problem(const std::optional<double>& price, std::string_view side) {
  // A missing price is no problem here, and zero is accepted for free models. The finite check
  // also catches NaN, which would pass a plain `< 0` comparison.
  if (price && (!std::isfinite(*price) || *price < 0)) return fmt::format("The {} price must be a positive number.", side);
  return std::nullopt;
}

// The sentence for a refusal, then the provider's own reason when its reply carried one.
std::string with_reason(std::string sentence, const GatewayError& error) {
  const std::string reason = provider_reason(error);
  return reason.empty() ? sentence : fmt::format("{} The provider said: “{}”", sentence, reason);
}

// The program behind a built-in endpoint on this computer (Ollama, LM Studio), by the catalogue's own
// name; an endpoint the person added names no program, whatever its label says.
std::optional<std::string> local_program_name(std::string_view id) {
  for (const Endpoint& builtin : builtin_endpoints()) {
    if (builtin.id != id || !builtin.is_local) continue;
    std::string_view name = builtin.label;
    // Drops a bracketed note after the name, so a label like "Name (note)" reads as "Name" in the
    // sentence telling the person what to start.
    if (auto cut = name.find(" ("); cut != std::string_view::npos) name = name.substr(0, cut);
    return std::string(trim_unicode(name));
  }
  return std::nullopt;
}

std::string failure_text(const ProbeFailure& failure, bool key_sent) {
  const Endpoint& e = failure.attempt.endpoint;
  const GatewayError& error = failure.error;
  // Must come before the status checks: a 401 to a request that carried no key would otherwise be
  // reported as a rejected key.
  if (is_key_refusal(error) && !key_sent)
    return with_reason("The server asked for a key, and quarro sends none to an address on this computer.", error);
  if (error.kind == GatewayError::Kind::Api) {
    if (error.status == 401 || error.status == 403)
      return with_reason("The key was rejected. Check you copied all of it, and that it is a key for this provider.", error);
    if (error.status == 404)
      return with_reason(
          fmt::format(
              "Reached the server, but there is no model list at `{}`. Most providers want the address to end in /v1.",
              e.base_url),
          error);
    return with_reason(fmt::format("The provider answered with an error (code {}).", error.status), error);
  }
  if (error.kind == GatewayError::Kind::Other) return error.text;  // a refusal of ours, already in words
  // What is left is a failure to get a usable reply. A local endpoint from the catalogue can name
  // the program to start; any other falls through to the general sentence.
  if (e.is_local)
    if (auto program = local_program_name(e.id))
      return fmt::format("Nothing is answering at {}. Start {} and press Test again.", e.base_url, *program);
  return fmt::format("Could not reach {}. ({})", e.base_url, gateway_error_text(error));
}

}  // namespace

std::expected<EndpointInput, std::string> EndpointInput::read_json(const nlohmann::json& value) {
  EndpointInput input;
  // The array order is id, label, base_url, protocol, api_key, input price, output price, enabled.
  // Label and base_url are required, hence the minimum of three values. A null counts as left out
  // for the id, the key and the prices, which go through `at`; the other positions are read
  // directly.
  if (value.is_array()) {
    // Member values in declared order; the trailing ones may be left out.
    auto at = [&](std::size_t i) -> const nlohmann::json* { return i < value.size() && !value[i].is_null() ? &value[i] : nullptr; };
    if (value.size() < 3)
      return std::unexpected(fmt::format("invalid length {}, expected struct EndpointInput with 8 elements", value.size()));
    if (auto* v = at(0)) {
      auto id = QUARRO_TRY(read_value<std::string>(*v));
      input.id = id;
    }
    auto label = QUARRO_TRY(read_value<std::string>(value[1]));
    auto base = QUARRO_TRY(read_value<std::string>(value[2]));
    input.label = label;
    input.base_url = base;
    if (value.size() > 3) {
      auto protocol = QUARRO_TRY(read_value<std::string>(value[3]));
      input.protocol = protocol;
    }
    if (auto* v = at(4)) {
      auto key = QUARRO_TRY(read_value<std::string>(*v));
      input.api_key = key;
    }
    for (std::size_t i : {5u, 6u}) {
      if (auto* v = at(i)) {
        auto price = QUARRO_TRY(read_value<double>(*v));
        (i == 5 ? input.input_per_m : input.output_per_m) = price;
      }
    }
    if (value.size() > 7) {
      auto enabled = QUARRO_TRY(read_value<bool>(value[7]));
      input.enabled = enabled;
    }
    return input;
  }
  auto reader = QUARRO_TRY(RecordReader::of(value, "struct EndpointInput"));
  auto id = QUARRO_TRY(reader.optional<std::string>("id"));
  auto label = QUARRO_TRY(reader.required<std::string>("label"));
  auto base = QUARRO_TRY(reader.required<std::string>("base_url"));
  auto protocol = QUARRO_TRY(reader.defaulted<std::string>("protocol", "auto"));
  auto key = QUARRO_TRY(reader.optional<std::string>("api_key"));
  auto input_price = QUARRO_TRY(reader.optional<double>("input_per_m"));
  auto output_price = QUARRO_TRY(reader.optional<double>("output_per_m"));
  auto enabled = QUARRO_TRY(reader.defaulted<bool>("enabled", true));
  return EndpointInput{id, label, base, protocol, key, input_price, output_price, enabled};
}

nlohmann::ordered_json endpoint_test_result_to_json(const EndpointTestResult& r) {
  // The ordered type keeps the keys in the order written here. Without a detected protocol both of
  // its keys are still present, as null, so a reader finds the same set of keys either way.
  nlohmann::ordered_json out;
  out["ok"] = r.ok;
  out["model_count"] = r.model_count;
  out["sample"] = r.sample;
  out["latency_ms"] = r.latency_ms;
  if (r.detected_protocol) {
    bool openai = *r.detected_protocol == Protocol::OpenAi;
    out["detected_protocol"] = openai ? "openai" : "anthropic";
    out["detected_note"] = openai ? "Talks the standard way most providers do." : "Talks the same way Claude does.";
  } else {
    out["detected_protocol"] = nullptr;
    out["detected_note"] = nullptr;
  }
  out["error"] = nullable(r.error);
  return out;
}

// The order matters, because probe_endpoint stops at the first protocol that lists and reports the
// first one's failure if none does. Any text other than the two protocol names means automatic.
// The list is never empty, which both callers rely on.
std::vector<Protocol> candidate_protocols(const EndpointInput& input) {
  if (input.protocol == "openai") return {Protocol::OpenAi};
  if (input.protocol == "anthropic") return {Protocol::Anthropic};
  std::string lowered = unicode_lower(input.base_url);
  if (lowered.find("anthropic") != std::string::npos || lowered.find("claude") != std::string::npos)
    return {Protocol::Anthropic, Protocol::OpenAi};
  return {Protocol::OpenAi, Protocol::Anthropic};
}

AddedEndpoint endpoint_from_input(const EndpointInput& input, Protocol protocol) {
  AddedEndpoint added;
  Endpoint& e = added.endpoint;
  e.base_url = normalised_address(input.base_url);
  // Being local decides the auth kind below under either protocol: a local address gets None, so
  // even a typed key is not sent to it.
  e.is_local = e.base_url.find("localhost") != std::string::npos || e.base_url.find("127.0.0.1") != std::string::npos ||
               e.base_url.find("0.0.0.0") != std::string::npos;
  e.id = input.id && !is_blank(*input.id) ? *input.id : derived_id(input.label);
  e.label = std::string(trim_unicode(input.label));
  e.protocol = protocol;
  if (protocol == Protocol::OpenAi) {
    e.auth.kind = e.is_local ? AuthMode::Kind::None : AuthMode::Kind::Bearer;
    // Port 11434 is Ollama's usual one, so such an address is listed through its tags instead of
    // the models path.
    e.discovery = e.base_url.find(":11434") != std::string::npos ? DiscoveryMode::OllamaTags : DiscoveryMode::OpenAiModels;
  } else {
    e.auth.kind = e.is_local ? AuthMode::Kind::None : AuthMode::Kind::XApiKey;
    e.discovery = DiscoveryMode::AnthropicModels;
    e.extra_headers = {{"anthropic-version", "2023-06-01"}};
  }
  e.enabled = input.enabled;
  added.input_per_m = input.input_per_m;
  added.output_per_m = input.output_per_m;
  return added;
}

std::string endpoint_id_for(const EndpointInput& input, const std::vector<Endpoint>& existing) {
  // A given id is returned even if it is taken, since it then names the endpoint being edited.
  // Derived ids get a number: with "work" and "work-2" in use, the label "Work" gives "work-3".
  if (input.id && !is_blank(*input.id)) return *input.id;
  const std::string derived = derived_id(input.label);
  const auto taken = [&](const std::string& id) {
    return std::any_of(existing.begin(), existing.end(), [&](const Endpoint& e) { return e.id == id; });
  };
  std::string id = derived;
  for (int n = 2; taken(id); ++n) id = fmt::format("{}-{}", derived, n);
  return id;
}

std::optional<std::string> validate_endpoint_input(const AddedEndpoint& added) {
  const Endpoint& e = added.endpoint;
  if (is_blank(e.label)) return "Give this provider a name so you can recognise it later.";
  std::string_view address = trim_unicode(e.base_url);
  if (!address.starts_with("http://") && !address.starts_with("https://"))
    return fmt::format("The address needs to start with http:// or https:// — got `{}`.", address);
  if (address.size() < 12) return fmt::format("`{}` does not look like a full address.", address);
  if (auto problem = price_problem(added.input_per_m, "input")) return problem;
  if (auto problem = price_problem(added.output_per_m, "output")) return problem;
  if (added.input_per_m.has_value() != added.output_per_m.has_value())
    return "Enter both prices or neither — a half-priced model reports a cost that looks complete but is not.";
  return std::nullopt;
}

std::string probe_key(const store::SharedDb& db, const EndpointInput& input, const std::string& id) {
  // A key typed into the form wins and may go to a new address, as the person entered it together
  // with that address.
  if (input.api_key && !is_blank(*input.api_key)) return std::string(trim_unicode(*input.api_key));
  // A stored key goes only to the address of the endpoint it was stored for.
  const std::string address = normalised_address(input.base_url);
  bool same_address = false;
  for (const auto& endpoint : merge_endpoints(load_added_endpoints(db)))
    if (endpoint.id == id) same_address = normalised_address(endpoint.base_url) == address;
  // An id that is not in the merged list also ends here, so a new endpoint gets no stored key. An
  // empty result means there is no key to use.
  if (!same_address) return "";
  auto stored = read_api_key(id);
  // A failed read and a key that was never stored are treated alike, as no key.
  if (!stored || !*stored) return "";
  return **stored;
}

std::expected<ProbeSuccess, ProbeFailure> probe_endpoint(const EndpointInput& input, const std::string& key,
                                                         std::stop_token stop) {
  std::optional<ProbeFailure> first_failure;
  for (Protocol protocol : candidate_protocols(input)) {
    AddedEndpoint attempt = endpoint_from_input(input, protocol);
    // Each attempt has its own provider, so quirks or prices learned under one protocol do not
    // carry over to the next.
    HttpProvider provider(attempt.endpoint, key);
    auto models = list_provider_models(provider, stop);
    // A stop ends the probe with the error from the interrupted attempt, before another protocol
    // is tried and in place of any earlier failure.
    if (!models && stop.stop_requested()) return std::unexpected(ProbeFailure{models.error(), attempt});
    if (models) return ProbeSuccess{protocol, std::move(*models)};
    // The first failure is kept because the first candidate is the likelier protocol, so its error
    // says more than that of the fallback.
    if (!first_failure) first_failure = ProbeFailure{models.error(), attempt};
  }
  return std::unexpected(std::move(*first_failure));
}

std::expected<EndpointTestResult, std::string> test_endpoint(const store::SharedDb& db, const EndpointInput& typed,
                                                             std::stop_token stop) {
  // Tested under the id a save would give it, so that a new endpoint is not tested with another's key.
  EndpointInput input = typed;
  // From here on the id is filled in, so the endpoints built for validation and for each probe
  // attempt share it and don't derive their own.
  input.id = endpoint_id_for(typed, merge_endpoints(load_added_endpoints(db)));
  // One candidate is enough for the checks below: the label, address and prices do not depend on
  // the protocol, and whether a key is needed depends on the address being local.
  AddedEndpoint first = endpoint_from_input(input, candidate_protocols(input).front());
  if (auto message = validate_endpoint_input(first)) return std::unexpected(*message);
  std::string key = probe_key(db, input, first.endpoint.id);
  EndpointTestResult result;
  if (key.empty() && first.endpoint.auth.kind != AuthMode::Kind::None) {
    result.error = std::string(kNoKeyText);
    return result;
  }
  // The time covers the whole probe, so if the first protocol fails and the second works, both
  // attempts are counted.
  const auto started = std::chrono::steady_clock::now();
  auto probed = probe_endpoint(input, key, stop);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  result.latency_ms = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (!probed) {
    // Holding a key is not the same as sending it: a local endpoint has auth None, and
    // failure_text words a refusal differently in that case.
    const bool key_sent = !key.empty() && probed.error().attempt.endpoint.auth.kind != AuthMode::Kind::None;
    result.error = failure_text(probed.error(), key_sent);
    return result;
  }
  result.ok = true;
  result.model_count = probed->models.size();
  // The sample shows at most five names, while model_count gives the full number. A listing with
  // no models is still a success, with a count of 0 and an empty sample.
  for (std::size_t i = 0; i < probed->models.size() && i < 5; ++i) result.sample.push_back(probed->models[i].name);
  result.detected_protocol = probed->protocol;
  return result;
}

}  // namespace quarro::gateway
