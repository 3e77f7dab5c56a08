// Undo's checked writes: a file taken out of its place before it is checked, so that nothing written to
// it before escapes the check, and put back when it fails.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <system_error>

namespace quarro {

// The temporary `temporary`, open as `ours`, takes the place of the file `name` in the open folder
// `dir` and the file the temporary's, in one step; the file is then checked. A file system that cannot
// swap two names is checked just before the rename instead. When the check refuses, only our own
// bytes, untouched, leave the place again (ECANCELED: the caller removes the temporary); when a save
// landed in the place meanwhile, it stays, and the file taken out is kept beside it under the name
// `kept_as` then holds (EEXIST). A place emptied meanwhile gets the file back (ENOENT).
std::expected<void, std::error_code> swap_in_checked(int dir, const char* name, const std::string& temporary, int ours,
                                                     const std::function<bool(int fd)>& check,
                                                     std::string* kept_as = nullptr);

// The name a file moved out under `temporary` is kept under beside its place: one no clean-up of
// temporaries takes.
std::string kept_name(const std::string& temporary);

// Moves the file `name` in the open folder `dir` out of its place, to a fresh temporary's name, and
// hands its descriptor to `check`: when that answers true the file is removed; otherwise it goes back
// (unless a file has appeared in its place meanwhile: then EEXIST, and it stays beside it under a name
// no clean-up takes, which `kept_as` then holds). ECANCELED when the check refused.
std::expected<void, std::error_code> remove_file_checked(int dir, const std::string& name,
                                                         const std::function<bool(int fd)>& check,
                                                         std::string* kept_as = nullptr);

}  // namespace quarro
