// The built-in kimi endpoint's base address, shared by the endpoint list and schema step 27.
#pragma once

namespace quarro::store {

inline constexpr const char* kKimiBaseUrl = "https://api.moonshot.ai/v1";

}  // namespace quarro::store
