// The temporaries written beside a file before they take its name: their names, the registry of those
// this process holds, and the clean-up of ones a killed writer left.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_io.h"

namespace quarro {

// A fresh hidden name for a temporary beside the file named `name` (".{name}.quarro-" and 12 hex digits).
std::string temporary_name(const std::filesystem::path& name);

// Whether a name is one temporary_name gives, and so a temporary this program made.
bool is_temporary_name(std::string_view name);

// Holds a temporary's name in this process's registry, so that a clean-up passes it by, from before
// the file exists to after it has gone, including while a swap leaves another file under that name.
class HeldTemporary {
 public:
  HeldTemporary() = default;
  HeldTemporary(const HeldTemporary&) = delete;
  HeldTemporary& operator=(const HeldTemporary&) = delete;
  ~HeldTemporary() { release(); }
  void hold(std::string name);
  void release();

 private:
  std::optional<std::string> name_;
};

// A fresh temporary in `dir`, created, locked and held: nullopt (errno set) when none could be made.
std::optional<std::string> make_temporary(int dir, const std::filesystem::path& name, int flags, mode_t mode,
                                          UniqueFd& file, HeldTemporary& held);

// Removes a temporary of ours that a writer killed midway left in the open folder `dir`: only a regular
// file of this user named as temporary_name names them, that this process's registry does not hold and
// that no process holds locked (a writer locks its temporary from its creation until it is renamed,
// and a checked swap the file it moved out under that name). True when it was removed.
bool remove_leftover_temporary(int dir, const std::string& name);

}  // namespace quarro
