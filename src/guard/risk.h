// The five risk classes of an agent's action, and the class of a tool call or shell command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "guard/shell_words.h"

namespace quarro::guard {

// Ordered: a higher class is riskier. Stored as its display name.
enum class Risk { Read = 0, Write = 1, Network = 2, Execute = 3, Destructive = 4 };

// "Read", "Write", "Network", "Execute", "Destructive".
std::string_view risk_display(Risk risk);
// Exactly one of the five display names, else nullopt.
std::optional<Risk> parse_risk(std::string_view text);

// The class of a tool call by tool name; Bash calls are classed by their command.
Risk tool_risk(std::string_view tool, const nlohmann::json& input);

// The class of a whole command line, judged from its text alone: every simple command,
// nested ones included, is classed and the highest class wins.
Risk command_risk(std::string_view command);

// The class of one simple command (assignments, redirections and all).
Risk segment_risk(const SimpleCommand& command);

// What a git command does, judged from one table of git's sub-commands (porcelain, plumbing and
// the dashed program names such as git-send-pack) by the act, whatever its name.
struct GitJudgement {
  Risk risk = Risk::Write;
  // "git-push" for every way to push, "history-rewrite" for every way to destroy history that
  // recovery depends on (reflog entries, unreachable objects, published commits); else empty.
  std::string_view tripwire;
  std::string reason;  // the tripwire's reason
};
// Nothing when the command does not start git.
std::optional<GitJudgement> judge_git(const CommandView& view);

// A command's scripts read with confidence, which are no paths, and the files they name (sed's
// r, R, w and W commands and the w flag of s), which are judged as paths like its operands.
// Views into `command`; empty for programs whose scripts are not read.
struct ScriptOperands {
  std::vector<std::string_view> scripts;
  std::vector<std::string_view> files;
  // Command lines the script hands to a shell: the text of an e command, the replacement of an
  // s command with the e flag (the line it makes runs).
  std::vector<std::string_view> commands;
  // Scripts not read with confidence (built by the shell, or not understood): any of their
  // text may be a command line.
  std::vector<std::string_view> unread;
};
ScriptOperands script_operands(const SimpleCommand& command);

}  // namespace quarro::guard

namespace quarro::guard {
// The program-name lists that, together in one line, mean "downloads code and runs it".
bool is_downloader(std::string_view name);
bool is_interpreter(std::string_view name);
}  // namespace quarro::guard
