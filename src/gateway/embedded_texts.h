// JSON texts compiled into the program from the files beside the gateway's sources.
#pragma once

#include <string_view>

namespace quarro::gateway {

extern const std::string_view kBuiltinEndpointsJson;  // endpoints.json
extern const std::string_view kBuiltinRateManifestJson;  // provider-rates.json

}  // namespace quarro::gateway
