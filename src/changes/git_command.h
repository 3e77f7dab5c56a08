// Runs git as a child process for the snapshot layer, so that no repository can make it run code.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.h"

namespace quarro::changes {

// A git call that outlives this is killed with its process group; a snapshot of a very large
// folder still fits, while a git hung on a lock or a pipe cannot hold a sweep for ever.
inline constexpr std::chrono::seconds kGitTimeLimit{120};

// One git invocation: "-C folder args…", with GIT_DIR/GIT_WORK_TREE for a shadow repository
// and GIT_INDEX_FILE for a private index.
struct GitCall {
  std::filesystem::path folder;
  std::optional<std::filesystem::path> shadow;
  std::optional<std::filesystem::path> index;
  std::vector<std::string> args;
  // Extra settings as (key, value), e.g. from filter_overrides. They travel in GIT_CONFIG_COUNT,
  // GIT_CONFIG_KEY_n and GIT_CONFIG_VALUE_n, which git takes whole: a "-c key=value" is split at
  // the first "=", so a key holding one would set some other key instead.
  std::vector<std::pair<std::string, std::string>> config;
  std::string input;  // fed to standard input; empty means the null device
  // GIT_FLUSH=1: git writes out each answer at once, for a child asked in rounds.
  bool flush_each_answer = false;
};

GitCall git_call(std::filesystem::path folder, std::optional<std::filesystem::path> shadow,
                 std::vector<std::string> args, std::optional<std::filesystem::path> index = std::nullopt);

// The argv after "git": the options that keep the workspace's own hooks and fsmonitor from
// running, then "-C", the folder and the call's arguments.
std::vector<std::string> git_argv(const GitCall& call);

// The environment: this process's own, less every GIT_* variable, plus the call's variables,
// its settings and GIT_TERMINAL_PROMPT=0.
std::vector<std::pair<std::string, std::string>> git_env(const GitCall& call);

// Standard output when git ran and succeeded within the limit (invalid UTF-8 replaced by
// U+FFFD, trailing line feeds removed); nullopt otherwise. Standard error is dropped.
std::optional<std::string> run_git(const GitCall& call);

// A private index (kept in the data folder) made readable by its owner alone after git rewrote it.
void keep_index_private(const std::filesystem::path& index);

// As run_git, with standard output as git wrote it: for listings whose paths must match the
// bytes git keeps elsewhere.
std::optional<std::string> run_git_bytes(const GitCall& call);

// A git child started before its input is known, so that its start-up overlaps work it waits
// for: standard input and output are pipes, standard error is dropped. nullopt when it could not start.
std::optional<ChildProcess> start_git(const GitCall& call);

// Feeds input to a child from start_git, closes its input and reads its output as run_git does,
// within kGitTimeLimit from this call; the child is killed past it.
std::optional<std::string> finish_git(ChildProcess& child, std::string_view input);
// As finish_git, with the output as git wrote it (run_git_bytes's).
std::optional<std::string> finish_git_bytes(ChildProcess& child, std::string_view input);

// Reads a git child's output pipe through an 8 KiB buffer, giving up at a deadline so a stuck git
// cannot hold a sweep.
class PipeReader {
 public:
  PipeReader(int fd, std::chrono::steady_clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  // Bytes up to and with the next `end`; empty at the end of output or on an error.
  std::string read_line(char end = '\n');
  // Exactly count bytes, kept only when keep; false when the output ended first.
  bool read_exact(std::size_t count, std::string* keep);

 private:
  bool fill();

  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  char buffer_[8192];
  std::size_t at_ = 0, filled_ = 0;
};

std::optional<std::string> git_command(const std::filesystem::path& folder,
                                       const std::optional<std::filesystem::path>& shadow,
                                       std::vector<std::string> args);

// What a snapshot needs of a repository's settings, read with one git call.
struct SnapshotSettings {
  // ("filter.NAME.clean", "") and its siblings for every filter driver the configuration names: an
  // empty command turns a driver off, so `add` never runs a clean or process filter it chose.
  std::vector<std::pair<std::string, std::string>> overrides;
  // A file's mode and a link are taken as lstat reads them, and objects are written plainly:
  // core.fileMode and core.symlinks are on, and core.sharedRepository is not set, unless it is
  // "0600", the data folder's own repositories. A sweep may then store files itself.
  bool modes_as_is = false;
  // Besides, no setting makes git store a file other than as its bytes: core.autocrlf is off, and
  // neither core.attributesFile nor attr.tree (attributes read from a tree) is set. (Attribute
  // files in the repository are a separate question.)
  bool content_as_is = false;
  // core.sharedRepository is "0600": objects are written readable by their owner alone.
  bool private_objects = false;
  // core.excludesFile is set nowhere, so the ignore rules outside the tree are the repository's
  // exclude file and the user's default ignore file alone. False when the settings could not be read.
  bool default_excludes = false;
  // The size of the repository's object ids: 20 (SHA-1) or 32 (SHA-256); 0 when unknown.
  std::size_t oid_bytes = 0;

  bool operator==(const SnapshotSettings&) const = default;
};

SnapshotSettings read_snapshot_settings(const std::filesystem::path& folder,
                                        const std::optional<std::filesystem::path>& shadow);

}  // namespace quarro::changes
