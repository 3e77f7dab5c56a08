/*
 * Follows a skill from its file on disk to the text the model receives. The fixture writes skill
 * files, approves them by digest and builds a tool over that one discovery; a call then reads the
 * file again and compares it with what was approved. So the order matters: files written before
 * session_tool are approved, and edits made after it count as changes. The last test covers the
 * review text, which must show the same body that load_skill would give.
 */
#include "skills/load_skill_tool.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "skills/skill_body.h"
#include "skills_fixture.h"

namespace quarro::tools {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in ToolOutput's own
// namespace; it makes a failed comparison show the content.
inline void PrintTo(const ToolOutput& output, std::ostream* out) {
  *out << (output.is_error ? "error: " : "ok: ") << ::testing::PrintToString(output.content);
}
}  // namespace quarro::tools

namespace quarro::skills {
namespace {

namespace fs = std::filesystem;
using tools::ToolOutput;

class LoadSkill : public SkillFolders {
 protected:
  // A session's tool over what the folders hold now, every skill approved except `held`.
  std::shared_ptr<LoadSkillTool> session_tool(const std::string& held = "") {
    // Approves the digests of the files as they are at this moment, so a test must write its
    // skills first.
    auto approvals = approve_all(workspace);
    auto discovery = discover_skills(roots, workspace, {}, approvals);
    // The mark is changed after discovery, so the digest still matches and the approval state
    // alone keeps this skill back.
    for (auto& skill : discovery.skills)
      if (skill.name == held) skill.approval = ApprovalMark::unread;
    // The tool keeps this discovery as a fixed snapshot; skills added or removed later need a new
    // session_tool.
    return std::make_shared<LoadSkillTool>(std::make_shared<const SkillDiscovery>(std::move(discovery)));
  }
  static ToolOutput call(const LoadSkillTool& tool, const nlohmann::json& input) { return tool.call({}, input); }
};

TEST_F(LoadSkill, DescribesItselfWithTheOfferedNames) {
  write_skill(shared_root(), "a", skill_text("review", "d"));
  write_skill(project_root(), "b", skill_text("deploy", "d"));
  write_skill(project_root(), "c", skill_text("held", "d"));
  // One skill comes from the shared root and two from the project; the held one must be missing
  // from the description below.
  auto tool = session_tool("held");
  EXPECT_EQ(tool->name(), "load_skill");
  EXPECT_EQ(tool->description(),
            "Load the full instructions for one of the skills listed in your system prompt. Call this BEFORE following "
            "a skill \u2014 the one-line description is not enough to work from. Available: review, deploy.");
  // nlohmann::json keeps object keys sorted, so the dumped text is stable and can be compared as a
  // string.
  EXPECT_EQ(tool->input_schema().dump(),
            R"({"additionalProperties":false,"properties":{"name":{"description":"The skill's name, exactly as listed )"
            R"(in the system prompt.","type":"string"}},"required":["name"],"type":"object"})");
  EXPECT_EQ(tool->risk({}), guard::Risk::Read);
  EXPECT_TRUE(tool->read_only());
}

TEST_F(LoadSkill, AnswersTheBodyOrAnErrorResult) {
  write_skill(shared_root(), "a", skill_text("review", "d", "\nRead every line.\n"));
  write_skill(shared_root(), "b", skill_text("held", "d"));
  auto tool = session_tool("held");
  const std::string required = "`name` is required \u2014 pass a skill name from your system prompt.";
  // Names are trimmed but case-sensitive. A held skill gets the same answer as an unknown one, and
  // a blank name, a number, a missing key or a non-object input all count as no name given.
  const std::pair<nlohmann::json, ToolOutput> cases[] = {
      {{{"name", "review"}}, ToolOutput::ok("Read every line.\n")},
      {{{"name", "  review "}}, ToolOutput::ok("Read every line.\n")},
      {{{"name", "held"}}, ToolOutput::error("There is no skill called `held`. Available: review.")},
      {{{"name", "Review"}}, ToolOutput::error("There is no skill called `Review`. Available: review.")},
      {{{"name", " "}}, ToolOutput::error(required)},
      {{{"name", 3}}, ToolOutput::error(required)},
      {nlohmann::json::object(), ToolOutput::error(required)},
      {nlohmann::json::array({"review"}), ToolOutput::error(required)},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(call(*tool, input), want) << input;

  // Both skills live under home, so a tool built now finds none and has to word its empty list.
  fs::remove_all(home);
  EXPECT_EQ(call(*session_tool(), {{"name", "review"}}),
            ToolOutput::error("There is no skill called `review`. Available: (none)."));
}

TEST_F(LoadSkill, RefusesAFileThatChangedSinceItWasApproved) {
  const auto file = write_skill(shared_root(), "a", skill_text("review", "d", "Approved steps.\n"));
  auto tool = session_tool();
  // Only the body differs, with name and description the same, which shows that the approval
  // covers the body too.
  test::write_file(file, skill_text("review", "d", "Different steps.\n"));
  EXPECT_EQ(call(*tool, {{"name", "review"}}),
            ToolOutput::error("`review` changed since it was approved, so quarro will not use it until it is read and "
                              "approved again in Settings."));
  // Besides testing a missing file, this frees the path: mkfifo fails if something already exists
  // there.
  fs::remove(file);
  EXPECT_EQ(call(*tool, {{"name", "review"}}),
            ToolOutput::error("`review` could not be read from " + file.string() +
                              " (No such file or directory). It may have been moved or deleted since Quarro started."));
  // A FIFO in the approved file's place is refused at once, never waited on (the load would hang here).
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(call(*tool, {{"name", "review"}}),
            ToolOutput::error("`review` could not be read from " + file.string() +
                              " (Invalid argument). It may have been moved or deleted since Quarro started."));
}

TEST_F(LoadSkill, DiscoveryRefusesAFifoAndAFileOverTheLimit) {
  write_skill(shared_root(), "ok", skill_text("ok", "d"));
  // The folder is made by hand because write_skill would put a regular file where the FIFO has to
  // go.
  std::filesystem::create_directories(shared_root() / "pipe");
  ASSERT_EQ(::mkfifo((shared_root() / "pipe" / "SKILL.md").c_str(), 0600), 0);
  // The body alone fills the limit, so the frontmatter in front of it pushes the file over.
  write_skill(shared_root(), "huge", skill_text("huge", "d", std::string(kSkillFileLimit, 'a')));
  const auto found = discover_skills(roots, std::nullopt, {}, {});
  ASSERT_EQ(found.skills.size(), 1u);
  EXPECT_EQ(found.skills[0].name, "ok");
  // Only the oversized file is reported; the FIFO is passed over without an entry.
  EXPECT_EQ(found.skipped, (std::vector<SkippedSkill>{
                               {(shared_root() / "huge" / "SKILL.md").string(), "could not be read (File too large)"}}));
}

TEST_F(LoadSkill, CutsLongBodiesOnACharacterBoundary) {
  const std::string head = skill_text("big", "d", "");
  struct Case {
    std::string body;
    std::size_t kept;  // bytes of the body given; the whole body when it is all of it
  } cases[] = {
      {std::string(kSkillTextLimit, 'a'), kSkillTextLimit},
      {std::string(kSkillTextLimit, 'a') + "b", kSkillTextLimit},
      // A three-byte character that starts at the limit's last byte is kept whole.
      {std::string(kSkillTextLimit - 1, 'a') + "\u2014" + std::string(2000, 'c'), kSkillTextLimit + 2},
  };
  for (const auto& c : cases) {
    // Each round overwrites the same file, so the tool is built anew to approve the new contents;
    // an earlier one would answer that the skill changed.
    const auto file = write_skill(shared_root(), "a", head + c.body);
    auto body = session_tool()->call({}, {{"name", "big"}});
    ASSERT_FALSE(body.is_error) << body.content;
    if (c.kept == c.body.size()) {
      EXPECT_EQ(body.content, c.body);
      continue;
    }
    // The size is the body's alone, without frontmatter, and the division rounds down.
    EXPECT_EQ(body.content, c.body.substr(0, c.kept) + "\n\n[Truncated \u2014 this skill is " +
                                std::to_string(c.body.size() / 1024) + " KB, over the 64 KB limit. The rest is in " +
                                file.string() + ".]");
  }
}

// The review never drops the body: a long frontmatter is what gives way.
TEST(SkillReview, ShowsTheBodyAsTheModelReceivesIt) {
  const auto file_of = [](std::size_t front_padding, const std::string& body) {
    return "---\nname: a\ndescription: d\nnotes: " + std::string(front_padding, 'f') + "\n---\n" + body;
  };
  const std::string body = "Do the thing.\n" + std::string(60000, 'b');
  const std::string small = file_of(10, body);
  // With both parts within their limits the file is shown byte for byte, frontmatter included.
  EXPECT_EQ(review_text(small).text, small);
  EXPECT_FALSE(review_text(small).truncated);

  // 75 KB of frontmatter: its first 16 KB, a note, then the whole body.
  const std::string big = file_of(75 * 1024, body);
  const auto review = review_text(big);
  EXPECT_TRUE(review.truncated);
  EXPECT_TRUE(review.text.starts_with(big.substr(0, kFrontmatterLimit)));
  EXPECT_TRUE(review.text.ends_with("\n\n" + body)) << review.text.substr(kFrontmatterLimit, 200);
  // The frontmatter is 34 bytes before the padding, 76800 of padding and 5 to close it, 76839 in
  // all. Less the 16384 shown, 60455 remain, a little over 59 KB counted in 1024s, so the note
  // rounds up to 60.
  EXPECT_NE(review.text.find("[\u2026 the frontmatter goes on for 60 KB more \u2026]"), std::string::npos);

  // A body past the model's limit is shown as far as the model reads it.
  const std::string long_body(kSkillTextLimit + 10, 'l');
  const auto cut = review_text(file_of(10, long_body));
  EXPECT_TRUE(cut.truncated);
  // Nothing follows the cut body here, unlike load_skill's answer, which ends with a truncation
  // note.
  EXPECT_TRUE(cut.text.ends_with("---\n" + long_body.substr(0, kSkillTextLimit)));
  // The count runs through the newline after the closing dashes, so only the one-byte body is left
  // out.
  EXPECT_EQ(frontmatter_bytes(file_of(10, "x")), file_of(10, "x").size() - 1);
}

}  // namespace
}  // namespace quarro::skills
