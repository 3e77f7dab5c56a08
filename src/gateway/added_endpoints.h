// Endpoints the person added or changed, as rows of the history database's endpoints table.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "gateway/catalog.h"
#include "store/shared_db.h"

namespace quarro::gateway {

struct AddedEndpoint {
  Endpoint endpoint;
  std::optional<double> input_per_m;
  std::optional<double> output_per_m;
};

// In row order (oldest first).
std::expected<std::vector<AddedEndpoint>, std::string> load_endpoint_rows(const store::SharedDb& db);
// Inserts or replaces every column but created_at.
std::expected<void, std::string> save_endpoint_row(const store::SharedDb& db, const AddedEndpoint& added);
// True when a row was deleted.
std::expected<bool, std::string> delete_endpoint_row(const store::SharedDb& db, const std::string& id);

// The stored forms of the JSON columns.
std::string auth_json_text(const AuthMode& auth);
std::string discovery_json_text(DiscoveryMode discovery);
std::string headers_json_text(const std::map<std::string, std::string>& headers);

}  // namespace quarro::gateway
