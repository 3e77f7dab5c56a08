// The settings form's endpoint: reading it, checking it, and probing which dialect a server speaks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/added_endpoints.h"
#include "gateway/gateway_error.h"
#include "gateway/model_info.h"

namespace quarro::gateway {

struct EndpointInput {
  std::optional<std::string> id;
  std::string label;
  std::string base_url;
  std::string protocol = "auto";
  std::optional<std::string> api_key;
  std::optional<double> input_per_m;
  std::optional<double> output_per_m;
  bool enabled = true;

  static std::expected<EndpointInput, std::string> read_json(const nlohmann::json& value);
};

struct EndpointTestResult {
  bool ok = false;
  std::size_t model_count = 0;
  std::vector<std::string> sample;
  std::uint64_t latency_ms = 0;
  std::optional<Protocol> detected_protocol;
  std::optional<std::string> error;
};
nlohmann::ordered_json endpoint_test_result_to_json(const EndpointTestResult& result);

std::vector<Protocol> candidate_protocols(const EndpointInput& input);
AddedEndpoint endpoint_from_input(const EndpointInput& input, Protocol protocol);
// The id the input names; else one made from its label that none of `existing` has yet, so that
// adding an endpoint never takes over another, nor the key stored for it.
std::string endpoint_id_for(const EndpointInput& input, const std::vector<Endpoint>& existing);
// nullopt when the form passes; else the first message that applies.
std::optional<std::string> validate_endpoint_input(const AddedEndpoint& added);
// The typed key, else the key stored under the id, but only while the form keeps that endpoint's address.
std::string probe_key(const store::SharedDb& db, const EndpointInput& input, const std::string& id);

struct ProbeSuccess {
  Protocol protocol;
  std::vector<ModelInfo> models;
};
struct ProbeFailure {
  GatewayError error;
  AddedEndpoint attempt;
};
// `stop` ends the listing that probes, as a failure.
std::expected<ProbeSuccess, ProbeFailure> probe_endpoint(const EndpointInput& input, const std::string& key,
                                                         std::stop_token stop = {});

// Validation errors are the error; everything else is in the result.
std::expected<EndpointTestResult, std::string> test_endpoint(const store::SharedDb& db, const EndpointInput& input,
                                                             std::stop_token stop = {});

}  // namespace quarro::gateway
