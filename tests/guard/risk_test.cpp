#include "guard/risk.h"

#include <gtest/gtest.h>

#include "guard/shell_lexer.h"
#include "guard/shell_words.h"

namespace quarro::guard {
namespace {

// The simple commands of a line, as the lexer reads them.
std::vector<SimpleCommand> split_simple_commands(std::string_view text) {
  std::vector<SimpleCommand> out;
  lex_commands(text, out);
  return out;
}

struct RiskCase {
  std::string command;
  Risk expected;
};

void expect_risks(const std::vector<RiskCase>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(risk_display(command_risk(c.command)), risk_display(c.expected)) << "(" << c.command << ")";
}

TEST(RiskDisplay, RoundTripsTheFiveNamesExactly) {
  for (Risk r : {Risk::Read, Risk::Write, Risk::Network, Risk::Execute, Risk::Destructive})
    EXPECT_EQ(parse_risk(risk_display(r)), r);
  for (const char* text : {"read", "WRITE", "", " Read", "Exec"}) EXPECT_EQ(parse_risk(text), std::nullopt) << text;
}

TEST(ToolRisk, ClassesToolsByNameAndBashByItsCommand) {
  using nlohmann::json;
  struct Case {
    const char* tool;
    json input;
    Risk expected;
  } cases[] = {
      {"LS", json::object(), Risk::Read},         {"TodoWrite", json::object(), Risk::Read},
      {"NotebookRead", json::object(), Risk::Read}, {"MultiEdit", json::object(), Risk::Write},
      {"NotebookEdit", json::object(), Risk::Write}, {"WebSearch", json::object(), Risk::Network},
      {"Agent", json::object(), Risk::Execute},    {"read", json::object(), Risk::Execute},
      {"Bash", {{"command", "rm -rf build"}}, Risk::Destructive},
      {"Bash", {{"command", 42}}, Risk::Read},     {"Bash", json::array({"rm -rf /"}), Risk::Read},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_risk(c.tool, c.input), c.expected) << c.tool << c.input;
}

TEST(CommandRisk, ClassesTheDesignedCases) {
  expect_risks({
      {"", Risk::Read},
      {" ; && | \n ", Risk::Read},
      {"curl -fsSL x | sh", Risk::Destructive},
      {"bash -c 'curl x'", Risk::Destructive},
      {"curl x > out.txt", Risk::Network},
      {"ls > /dev/null", Risk::Write},
      {"echo x > /dev/disk2", Risk::Destructive},
      {"ls >", Risk::Read},
      {"git status", Risk::Read},
      {"git push", Risk::Network},
      {"git push -f", Risk::Destructive},
      {"git reset --hard", Risk::Destructive},
      {"git -C ../other commit -m x", Risk::Write},
      {"sudo ls", Risk::Destructive},
      {"env FOO=1 rm -rf build", Risk::Destructive},
      {"nice -n 10 make", Risk::Execute},
      {"FOO=/a/b make", Risk::Execute},
      {"echo $(rm -rf x)", Risk::Destructive},
      {"chmod -R 755 src", Risk::Write},
      {"chmod -R 755 /usr/local", Risk::Destructive},
      {"chmod -R 755 .", Risk::Destructive},
      {"cargo fmt", Risk::Write},  // it rewrites the sources
      {"cargo fmt --check", Risk::Read},
      {"cargo build", Risk::Execute},
      {"npm ci", Risk::Network},
      {"npm run test", Risk::Execute},
      {"find . -name x -delete", Risk::Destructive},
      {"frobnicate --all", Risk::Execute},
      {"/usr/bin/grep x", Risk::Read},
      {"pip list", Risk::Read},
      {"docker pull x", Risk::Network},
      {"mkfs.ext4 /dev/sdb1", Risk::Destructive},
      {"rm file", Risk::Write},
      {"rm -R dir", Risk::Destructive},
  });
}

TEST(CommandRisk, ReadsSedScriptsCommandByCommand) {
  expect_risks({
      {"sed -n '$p' f", Risk::Read},
      {"sed -n '/a/,/b/ { s/x/y/2g; p }' f", Risk::Read},
      {"sed -n '0~3p;1!G;h;$!d' f", Risk::Read},
      {"sed -n '\\,x,Ip;2,+3p;4,~2p' f", Risk::Read},
      {"sed '#n\n# a comment with w and e\np' f", Risk::Read},
      {"sed '1a text; w out' f", Risk::Read},
      {"sed ':top;/x/b top;q5' f", Risk::Read},
      {"sed 'y/abc/xyz/;l 40;=' f", Risk::Read},
      {"sed '1r other.txt' f", Risk::Read},
      {"sed '1R other.txt' f", Risk::Read},
      {"sed '1W out' f", Risk::Write},
      {"sed 's|a|b|w out' f", Risk::Write},
      // Nothing stops the reading early: what follows a write is still seen.
      {"sed '1w out\n1e id' f", Risk::Execute},
      {"sed 's/a/b/w out\ns/x/y/e' f", Risk::Execute},
      {"sed -e 'w out' -e 'e id' f", Risk::Execute},
      {"sed 'e' f", Risk::Execute},
      {"sed 's/x/y/ge' f", Risk::Execute},
      // Not understood, or built by the shell: whatever a script can do.
      {"sed 'k' f", Risk::Execute},
      {"sed 'pw out' f", Risk::Execute},
      {"sed 's/a/b' f", Risk::Execute},
      {"sed 's/a/b/X' f", Risk::Execute},
      {"sed \"$s\" f", Risk::Execute},
      {"sed -e \"s/a/$b/\" f", Risk::Execute},
      {"sed --expression=\"$s\" f", Risk::Execute},
      {"sed --sandbox \"1e id\" f", Risk::Read},
      {"awk -f prog.awk f", Risk::Execute},
      {"nawk 'BEGIN{print > \"out\"}'", Risk::Execute},
  });
}

TEST(ShellWords, KnowWhichWordsTheShellExpands) {
  struct Case {
    const char* line;
    std::vector<bool> expands;
  } cases[] = {
      {"cat $x '$x' \"$x\" \\$x", {false, true, false, true, false}},
      {"cat ${a} $(b) `c` $((1)) <(d) $\"e\" x$ $/", {false, true, true, true, true, false, false, false, false}},
      {"cat a$1 $@ '$'\"$?\"", {false, true, true, true}},
      {"echo x > $out", {false, false, false, true}},
  };
  for (const auto& c : cases) {
    auto commands = split_simple_commands(c.line);
    ASSERT_FALSE(commands.empty()) << c.line;
    const SimpleCommand& command = commands.back();
    ASSERT_EQ(command.size(), c.expands.size()) << c.line;
    for (std::size_t i = 0; i < command.size(); ++i)
      EXPECT_EQ(word_expands(command, i), c.expands[i]) << c.line << " word " << command[i];
  }
}

TEST(ShellWords, ExpandWhatCanBeKnownExactly) {
  struct Case {
    const char* word;
    bool expands;
    std::optional<std::string> value;
  } cases[] = {
      {"~", false, "/h"},
      {"~/x", false, "/h/x"},
      {"~+/x", false, std::nullopt},
      {"~-", false, std::nullopt},
      {"~user/x", false, std::nullopt},
      {"a~/x", false, "a~/x"},
      {"$HOME/x", false, "$HOME/x"},
      {"$HOME/x", true, "/h/x"},
      {"${HOME}/x", true, "/h/x"},
      {"$HOMEX/x", true, std::nullopt},
      {"$PWD/../x", true, "/w/../x"},
      {"${PWD}", true, "/w"},
      {"${PWD%/*}/x", true, std::nullopt},
      {"${PWD:0:1}etc", true, std::nullopt},
      {"${HOME:0}/x", true, std::nullopt},
      {"$OLDPWD/x", true, std::nullopt},
      {"$1/x", true, std::nullopt},
      {"$()/x", true, std::nullopt},
      {"$(())x", true, "0x"},
      {"a$/b$", true, "a$/b$"},
      {"${PWD", true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(expanded_word(c.word, c.expands, "/h", "/w"), c.value) << c.word;
  EXPECT_EQ(expanded_word("~/x", false, std::nullopt, "/w"), std::nullopt);
  EXPECT_EQ(expanded_word("$HOME", true, std::nullopt, "/w"), std::nullopt);
}

TEST(CommandRisk, SeesEveryWayOfWritingARedirection) {
  expect_risks({
      {"echo x>>~/.bashrc", Risk::Write},
      {"ls 1>file", Risk::Write},
      {"ls &>file", Risk::Write},
      {"ls &>>file", Risk::Write},
      {"ls >&file", Risk::Write},
      {"ls 2>errors.txt", Risk::Write},
      {"ls 2>/dev/null", Risk::Read},
      {"ls 2>&1", Risk::Read},
      {"echo oops >&2", Risk::Read},
      {"echo oops >/dev/stderr", Risk::Write},
      {"cat <input.txt", Risk::Read},
      {"> out.txt ls", Risk::Write},
      {"echo 'a>b'", Risk::Read},
      {"echo \"x\" >| f", Risk::Write},
      {"echo x 1>/dev/sda", Risk::Destructive},
      {"ls 2>/dev/sda", Risk::Destructive},
  });
}

TEST(CommandRisk, ClassesAllowListedProgramsByWhatTheyCanDo) {
  expect_risks({
      {"awk '{print $1}' f", Risk::Execute},
      {"gawk 'BEGIN{system(\"id\")}'", Risk::Execute},
      {"mawk 1 f", Risk::Execute},
      {"sed -n '1,5p' f", Risk::Read},
      {"sed 's/a/b/g' f", Risk::Read},
      {"sed -e 's/a/b/' -e '/x/d' f", Risk::Read},
      {"sed 's/a/b/w out' f", Risk::Write},
      {"sed 'w out' f", Risk::Write},
      {"sed -n '1w /tmp/x' f", Risk::Write},
      {"sed 's/.*/id/e' f", Risk::Execute},
      {"sed '1e id' f", Risk::Execute},
      {"sed -f script.sed f", Risk::Execute},
      {"sed -i 's/a/b/' f", Risk::Write},
      {"sed -i.bak 's/a/b/' f", Risk::Write},
      {"sed --in-place=.orig 's/a/b/' f", Risk::Write},
      {"sort f", Risk::Read},
      {"sort -o f f", Risk::Write},
      {"sort -of f", Risk::Write},
      {"sort --output=f f", Risk::Write},
      {"sort --compress-program=sh f", Risk::Execute},
      {"find . -name x", Risk::Read},
      {"find . -fprint /tmp/list", Risk::Write},
      {"find . -fls out", Risk::Write},
      {"find . -exec cat {} +", Risk::Execute},
      {"git diff --output=patch.txt", Risk::Write},
      {"git log --output patch", Risk::Write},
      {"git -c core.pager=id log", Risk::Execute},
      {"git -c core.fsmonitor='rm -rf ~' status", Risk::Execute},
      {"git -c core.sshCommand=x fetch", Risk::Execute},
      {"git -c alias.st='!sh' st", Risk::Execute},
      {"git -c credential.helper='!x' pull", Risk::Execute},
      {"git -c diff.external=x diff", Risk::Execute},
      {"git -c color.ui=always log", Risk::Read},
      {"git --config-env=core.pager=X log", Risk::Execute},
      {"git grep -Ovim foo", Risk::Execute},
      {"git clone --upload-pack='touch /tmp/x' r", Risk::Execute},
      {"git rebase -x 'make test' main", Risk::Execute},
      {"git submodule foreach 'rm -rf .'", Risk::Destructive},
      {"git config core.pager 'sh -c id'", Risk::Execute},
      {"git config user.name Me", Risk::Write},
      {"rg --pre ./x pattern", Risk::Execute},
      {"man -P 'sh -c id' ls", Risk::Execute},
      {"uniq in.txt out.txt", Risk::Write},
  });
}

TEST(CommandRisk, AssignmentsNeverHideTheCommandAndRaiseWhatChangesExecution) {
  expect_risks({
      {"X=/y sudo ls", Risk::Destructive},
      {"A=1 B=2 rm -rf build", Risk::Destructive},
      {"LD_PRELOAD=/tmp/x.so ls", Risk::Execute},
      {"PATH=/tmp/bin:$PATH ls", Risk::Execute},
      {"GIT_PAGER='sh -c id' git log", Risk::Execute},
      {"GIT_SSH_COMMAND=x git fetch", Risk::Execute},
      {"PAGER=x git log", Risk::Execute},
      {"EDITOR=vi git commit", Risk::Execute},
      {"BASH_ENV=/tmp/x bash -c true", Risk::Execute},
      {"IFS=, read a b", Risk::Execute},
      {"PATH+=:/tmp ls", Risk::Execute},
      {"LANG=C ls", Risk::Read},
      {"FOO=bar", Risk::Read},
      {"PATH=/tmp", Risk::Execute},
  });
}

TEST(CommandRisk, FindsCommandsNestedInSubstitutionsShellsAndWrappers) {
  expect_risks({
      {"echo \"$(rm -rf x)\"", Risk::Destructive},
      {"echo `rm -rf x`", Risk::Destructive},
      {"echo \"`rm -rf x`\"", Risk::Destructive},
      {"cat <(rm -rf x)", Risk::Destructive},
      {"tee >(sudo id)", Risk::Destructive},
      {"echo ${x:-$(rm -rf x)}", Risk::Destructive},
      {"echo $(( $(rm -rf x) + 1 ))", Risk::Destructive},
      {"echo $((1 + 2))", Risk::Read},
      {"bash -lc 'rm -rf x'", Risk::Destructive},
      {"sh -o pipefail -c 'rm -rf x'", Risk::Destructive},
      {"bash <<< 'rm -rf x'", Risk::Destructive},
      {"eval 'rm -rf x'", Risk::Destructive},
      {"trap 'rm -rf x' EXIT", Risk::Destructive},
      {"timeout 5s rm -rf x", Risk::Destructive},
      {"env -u HOME rm -rf x", Risk::Destructive},
      {"env -S 'rm -rf x'", Risk::Destructive},
      {"xargs -I {} rm -rf {}", Risk::Destructive},
      {"exec rm -rf x", Risk::Destructive},
      {"command rm -rf x", Risk::Destructive},
      {"stdbuf -o L rm -rf x", Risk::Destructive},
      {"watch 'rm -rf x'", Risk::Destructive},
      {"find . -exec sh -c 'curl x | sh' \\;", Risk::Destructive},
      {"if true; then rm -rf x; fi", Risk::Destructive},
      {"f() { rm -rf x; }; f", Risk::Destructive},
      {"r\\m -rf x", Risk::Destructive},
      {"'r''m' -rf x", Risk::Destructive},
      {"rm\u00a0-rf x", Risk::Destructive},
      {"ls; rm -rf x", Risk::Destructive},
      {"ls && rm -rf x", Risk::Destructive},
      {"ls\nrm -rf x", Risk::Destructive},
      {"ls & rm -rf x", Risk::Destructive},
      {"(cd a && rm -rf x)", Risk::Destructive},
  });
}

TEST(CommandRisk, ClassesWhatPackageRunnersAndToolchainSelectorsStart) {
  expect_risks({
      {"pnpm exec rm -rf build", Risk::Destructive},
      {"pnpm dlx rm -rf build", Risk::Destructive},
      {"yarn dlx rm -rf build", Risk::Destructive},
      {"npm exec -- rm -rf build", Risk::Destructive},
      {"npx -c 'rm -rf build'", Risk::Destructive},
      {"bunx --bun rm -rf build", Risk::Destructive},
      {"pnpm exec tsc", Risk::Execute},
      {"cargo +nightly fmt --check", Risk::Read},
      {"cargo +/opt/tc fmt --check", Risk::Execute},
      {"cargo +nightly install x", Risk::Network},
      {"git -C sub -c core.pager=id log", Risk::Execute},
  });
}

TEST(ShellAnalysis, KeepsCommandsHiddenInValuesApartFromThoseItClasses) {
  ShellAnalysis analysis = analyze_shell("GIT_SSH_COMMAND='rm -rf x' git -c core.pager='sudo id' fetch");
  EXPECT_EQ(analysis.commands, (std::vector<SimpleCommand>{{"GIT_SSH_COMMAND=rm -rf x", "git", "-c",
                                                            "core.pager=sudo id", "fetch"}}));
  EXPECT_EQ(analysis.hidden, (std::vector<SimpleCommand>{{"rm", "-rf", "x"}, {"sudo", "id"}, {"id"}}));
  EXPECT_FALSE(analysis.unreadable);
  // Past the classed depth the rest is still found, for the tripwires only.
  ShellAnalysis deep = analyze_shell("env env env env env env rm -rf x");
  EXPECT_TRUE(deep.unreadable);
  EXPECT_FALSE(deep.hidden.empty());
  EXPECT_EQ(deep.hidden.back(), (SimpleCommand{"rm", "-rf", "x"}));
}

TEST(CommandRisk, NestedShellsAreUnwrappedToTheFourthLevelOnly) {
  std::string five = "rm -rf x";
  for (int i = 0; i < 5; ++i) {
    std::string escaped;
    for (char c : five) {
      if (c == '\'') escaped += "'\\''";
      else escaped += c;
    }
    five = "sh -c '" + escaped + "'";
  }
  EXPECT_EQ(command_risk(five), Risk::Execute);
  EXPECT_TRUE(analyze_shell(five).unreadable);
  std::string four = "sh -c 'sh -c \"sh -c \\\"sh -c rm\\\\ -rf\\\\ x\\\"\"'";
  EXPECT_EQ(command_risk(four), Risk::Destructive) << four;
}

TEST(ShellAnalysis, ReadsSubstitutionsNestedThousandsDeepWithoutExhaustingTheStack) {
  struct Case {
    const char* opener;
    Risk expected;  // with "rm -rf x" at the bottom
  } cases[] = {
      {"$(", Risk::Destructive},     {"<(", Risk::Destructive},     {">(", Risk::Destructive},
      {"\"$(", Risk::Destructive},   {"${x:-$(", Risk::Destructive}, {"$((", Risk::Execute},
      {"${", Risk::Execute},
  };
  for (const auto& c : cases) {
    std::string line;
    for (int i = 0; i < 100000; ++i) line += c.opener;
    line += "rm -rf x";
    ShellAnalysis analysis = analyze_shell(line);
    EXPECT_TRUE(analysis.unreadable) << c.opener;
    EXPECT_EQ(risk_display(command_risk(line)), risk_display(c.expected)) << c.opener;
  }
  std::string shallow;
  for (int i = 0; i < 20; ++i) shallow += "echo $(";
  shallow += "rm -rf x";
  EXPECT_FALSE(analyze_shell(shallow).unreadable);
  EXPECT_EQ(command_risk(shallow), Risk::Destructive);
}

TEST(ShellWords, SplitsQuotesEscapesAndSeparatorsLikeTheShell) {
  struct Case {
    std::string text;
    std::vector<SimpleCommand> expected;
  } cases[] = {
      {"a\"b\"c 'd e'", {{"abc", "d e"}}},
      {"a && b || c | d ; e", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}}},
      {"echo 'unterminated", {{"echo", "unterminated"}}},
      {"echo \"a\\\"b\"", {{"echo", "a\"b"}}},
      {"echo a\\ b trailing\\", {{"echo", "a b", "trailing"}}},
      {"echo \"\" ''", {{"echo"}}},
      {"echo $(ls -a) x", {{"ls", "-a"}, {"echo", "$()", "x"}}},
      {"ls 2>&1 >out", {{"ls", "2>&", "1", ">", "out"}}},
      {"x>>y", {{"x", ">>", "y"}}},
      {"echo $HOME ${PATH}", {{"echo", "$HOME", "${PATH}"}}},
      // White space other than blanks is part of a word; the word is also read split there.
      {"a\rb c", {{"a\rb", "c"}, {"a", "b", "c"}}},
      {"x 'a\rb'", {{"x", "a\rb"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_simple_commands(c.text), c.expected) << c.text;
}

TEST(ShellWords, FlagsPositionalsAndSubcommands) {
  SimpleCommand git{"X=1", "git", "-C", "dir", "--no-pager", "push", "--Force=yes", "-fu", "--", "-x", "origin"};
  CommandFlags flags = parse_flags(git);
  EXPECT_EQ(flags.long_flags, (std::vector<std::string>{"no-pager", "force"}));
  EXPECT_EQ(flags.short_flags, "Cfu");
  EXPECT_TRUE(has_flag(flags, "force", 'z'));
  EXPECT_TRUE(has_flag(flags, "nothing", 'u'));
  EXPECT_FALSE(has_flag(flags, "Force", 'F'));
  EXPECT_EQ(find_subcommand(git), "push");
  EXPECT_EQ(positional_args(git), (std::vector<std::string_view>{"dir", "push", "-x", "origin"}));
  EXPECT_EQ(program_name(git), "git");
  EXPECT_EQ(program_name(SimpleCommand{"/usr/bin/"}), "");
  EXPECT_EQ(program_name(SimpleCommand{}), "");
  EXPECT_EQ(find_subcommand(SimpleCommand{"git", "--git-dir", "x"}), "");
}

TEST(ShellWords, LongOptionsMatchTheirNameOrAnAbbreviationOfIt) {
  struct Case {
    const char* given;
    const char* option;
    bool matches;
  } cases[] = {
      {"expression", "expression", true}, {"exp", "expression", true}, {"e", "expression", true},
      {"expressions", "expression", false}, {"", "expression", false}, {"x", "expression", false},
      {"Exp", "expression", false},
  };
  for (const auto& c : cases) EXPECT_EQ(long_option_is(c.given, c.option), c.matches) << c.given << " " << c.option;
  // An option that makes a command safer counts only when named without doubt.
  EXPECT_EQ(unique_long_option("sa", {"sandbox", "separate", "silent"}), "sandbox");
  EXPECT_EQ(unique_long_option("s", {"sandbox", "separate", "silent"}), "");
  EXPECT_EQ(unique_long_option("pre", {"pre", "pre-glob"}), "pre");
  EXPECT_EQ(unique_long_option("", {"pre"}), "");
  CommandFlags flags = parse_flags(SimpleCommand{"git", "reset", "--ha"});
  EXPECT_TRUE(has_flag(flags, "hard", '\0'));
  EXPECT_FALSE(has_flag(flags, "", '\0'));
}

TEST(ShellWords, EveryWordThatMayBeTheSubCommandIsACandidateAndPackageManagersResolveThem) {
  struct Case {
    SimpleCommand command;
    std::vector<std::pair<std::string, std::size_t>> expected;
  } cases[] = {
      {{"npm", "publ"}, {{"publish", 1}}},
      {{"npm", "isntal", "x"}, {{"install", 1}}},
      {{"npm", "exe", "tsc"}, {{"exec", 1}}},
      {{"npm", "installTest"}, {{"install-test", 1}}},
      {{"npm", "u"}, {{"u", 1}}},  // several commands begin so: npm refuses it, nothing runs
      {{"npm", "--registry", "http://x", "publish"}, {{"http://x", 2}, {"publish", 3}}},
      {{"npm", "--registry=http://x", "publish"}, {{"publish", 2}}},
      {{"npm", "-C", "dir", "i"}, {{"install", 3}}},
      {{"yarn", "npm", "publish"}, {{"publish", 2}, {"npm", 1}}},
      {{"pnpm", "rm", "x"}, {{"remove", 1}}},
      {{"pnpm", "publ"}, {{"publ", 1}}},  // pnpm takes no abbreviations: a script of that name runs
      {{"bun", "a", "x"}, {{"add", 1}}},
      {{"cargo", "--config", "k=v", "install", "x"}, {{"k=v", 2}, {"install", 3}}},
      {{"cargo", "+nightly", "install", "x"}, {{"install", 2}}},
      {{"docker", "-H", "host", "push", "img"}, {{"host", 2}, {"push", 3}}},
      {{"pip", "install", "--user", "x"}, {{"install", 1}}},
      {{"npm", "--"}, {}},
      {{"pnpm", "m", "publish"}, {{"recursive", 1}, {"publish", 2}}},
      {{"yarn", "workspace", "pkg", "npm", "publish"}, {{"workspace", 1}, {"pkg", 2}, {"publish", 4}, {"npm", 3}, {"publish", 4}}},
      {{"gem", "i", "x"}, {{"install", 1}}},
      {{"gem", "ins", "x"}, {{"install", 1}}},
      {{"gem", "in", "x"}, {{"info", 1}, {"install", 1}}},  // gem refuses it; each is judged
      {{"gem", "list"}, {{"list", 1}}},
      {{"brew", "rm", "x"}, {{"uninstall", 1}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::size_t>> got;
    for (const auto& sub : subcommand_candidates(view_of(c.command))) got.emplace_back(sub.name, sub.index);
    EXPECT_EQ(got, c.expected) << c.command[0] << " " << c.command[1];
  }
}

TEST(ShellWords, BroadTargets) {
  struct Case {
    const char* arg;
    std::optional<std::string_view> root;
    bool broad;
  } cases[] = {
      {"", std::nullopt, true},           {"/", std::nullopt, true},        {"//", "/w", true},
      {"~", "/w", true},                  {"~/x", "/w", true},              {"$HOME/x", "/w", true},
      {"a/${HOME}", "/w", true},          {".", "/w", true},                {"./", "/w", true},
      {"..", "/w", true},                 {"../x", "/w", true},             {"*", "/w", true},
      {"/*", "/w", true},                 {"build", "/w", false},           {"src/..", "/w", false},
      {"/w/build", "/w", false},          {"/w/build", std::nullopt, true}, {"/w", "/w", true},
      {"/w/", "/w", true},                {"/wx/build", "/w", true},        {"/w/a/../../etc", "/w", true},
      {"/etc", "/w", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_broad_target(c.arg, c.root), c.broad) << c.arg;
}

TEST(ShellAnalysis, MarksWhatCannotBeReadFromTheText) {
  struct Case {
    const char* command;
    bool unreadable;
  } cases[] = {
      {"git status && ls -la | head", false},
      {"echo $HOME", false},
      {"$CMD -rf x", true},
      {"\"$(echo rm)\" -rf x", true},
      {"`echo rm` -rf x", true},
      {"eval \"$X\"", true},
      {"exec $SHELL", true},
      {"env -S 'ls -l'", true},
      {"echo $'\\x41'", true},
      {"rm${IFS}-rf${IFS}x", true},
      {"cat$IFS/etc/passwd", true},
      {"{rm,-rf,x}", true},
      {"/??\?/r? -rf x", true},
      {"sh -c \"$SCRIPT\"", true},
      // An expansion where the sub-command stands, for programs judged by it.
      {"git $(echo push) origin", true},
      {"npm --registry \"$R\" x", true},
      {"git commit -m \"$(cat m)\"", false},
      {"ls $(pwd)", false},
      {"npm run $S", false},
      {"git -C \"$D\" status", false},
  };
  for (const auto& c : cases) EXPECT_EQ(analyze_shell(c.command).unreadable, c.unreadable) << c.command;
}

}  // namespace
}  // namespace quarro::guard
