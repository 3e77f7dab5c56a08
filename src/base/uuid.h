// Random (version 4) UUIDs.
#pragma once

#include <string>

namespace quarro {

// Lower-case 8-4-4-4-12 text from the system's cryptographic random source.
std::string new_uuid_v4();

}  // namespace quarro
