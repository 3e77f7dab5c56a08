// The guard's data folder set for one scope, as start-up sets it for the whole run.
#pragma once

#include <filesystem>

#include "guard/paths.h"

namespace quarro::guard {

class ScopedDataFolder {
 public:
  explicit ScopedDataFolder(const std::filesystem::path& folder) { set_data_folder(folder); }
  ~ScopedDataFolder() { set_data_folder({}); }
  ScopedDataFolder(const ScopedDataFolder&) = delete;
  ScopedDataFolder& operator=(const ScopedDataFolder&) = delete;
};

}  // namespace quarro::guard
