/*
 * Exercises updating the program from feed to replaced binary, with real minisign keys and
 * signatures made during the run. The suite creates two key pairs in a temporary folder, so tests
 * can sign with one key and check with the other. Signature checks, version comparison and
 * installation are tested by themselves first, then joined in one flow against a local feed
 * server. Across the failing cases the rule is the same: the old program must still be there,
 * unchanged. The minisign command has to be installed for the fixture to work.
 */
#include "desktop/update_package.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "desktop/update_feed.h"
#include "fakes/fake_pages.h"

namespace quarro::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are written out before
// a caller changes permissions or runs minisign on the file.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A key pair made in this run with Debian's minisign, and packages signed with it.
class UpdatePackage : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test runs at the same time out of each other's folder.
    folder_ = new fs::path(fs::temp_directory_path() / ("quarro-update-" + std::to_string(::getpid())));
    fs::create_directories(*folder_);
    // -W makes keys without a password, since a prompt would stall both this step and the later
    // signing.
    for (const char* name : {"a", "b"})
      ASSERT_EQ(run("minisign -G -W -p " + key_path(name, "pub") + " -s " + key_path(name, "key")), 0);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*folder_);
    delete folder_;
  }
  static int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }
  static std::string key_path(const std::string& name, const char* kind) { return (*folder_ / (name + "." + kind)).string(); }
  // The whole .pub file, comment line included, is encoded once more as base64, the form in which
  // parse_update_key takes the setting.
  static UpdateKey key(const std::string& name) { return parse_update_key(encode_base64(read_file(key_path(name, "pub")))).value(); }

  // Signs `bytes` with key `name`; `legacy` makes the plain form, else the prehashed one.
  static std::string sign(std::string_view bytes, const std::string& name = "a", bool legacy = false) {
    // Each call reuses this one path, so callers keep the returned signature text and not the
    // file.
    fs::path package = *folder_ / "package";
    write_file(package, bytes);
    // Removing the last signature first means that a failed minisign run yields an empty string
    // and not a stale signature.
    fs::remove(package.string() + ".minisig");
    EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + key_path(name, "key") + " -m " +
                  package.string() + " -t 'quarro 1.4.0'"),
              0);
    return read_file(package.string() + ".minisig");
  }

  // Shared by the whole suite: created before the first test and deleted after the last, so tests
  // must use separate subfolders.
  static fs::path* folder_;
};
fs::path* UpdatePackage::folder_ = nullptr;

TEST_F(UpdatePackage, SignaturesAreCheckedWholeInBothForms) {
  const std::string package = "new program bytes";
  std::string altered_comment = sign(package);
  // Old and new text are both 12 characters, so only the comment's content changes. The package
  // signature stays intact, and it is minisign's second signature, over the comment, that must
  // fail.
  altered_comment.replace(altered_comment.find("quarro 1.4.0"), 12, "quarro 9.9.9");
  struct Case {
    const char* name;
    std::string bytes;
    std::string signature;
    std::string key;
    std::string error;  // empty: verifies
  } cases[] = {
      {"prehashed", package, sign(package), "a", ""},
      {"legacy", package, sign(package, "a", true), "a", ""},
      {"short download", package.substr(0, 10), sign(package), "a", "update: the package's signature does not verify"},
      {"other bytes", package + "!", sign(package, "a", true), "a", "update: the package's signature does not verify"},
      {"wrong key id", package, sign(package, "b"), "a", "update: the package was signed with another key"},
      {"altered trusted comment", package, altered_comment, "a", "update: the signature's trusted comment was altered"},
      {"not a signature", package, "hello", "a", "update: the signature file is malformed"},
  };
  for (const auto& c : cases) {
    auto verified = verify_update_signature(c.bytes, c.signature, key(c.key));
    if (c.error.empty()) {
      ASSERT_TRUE(verified) << c.name << ": " << verified.error();
      // A successful check returns the trusted comment, which sign set with -t.
      EXPECT_EQ(*verified, "quarro 1.4.0") << c.name;
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error(), c.error) << c.name;
    }
  }
}

TEST_F(UpdatePackage, KeySettings) {
  EXPECT_EQ(parse_update_key("").error(), "Updates are not set up in this build.");
  EXPECT_FALSE(parse_update_key("not base64!"));
  // The outer base64 decodes and has the two lines of a key file, but "AAAA" holds only three
  // bytes, too few for a key.
  EXPECT_FALSE(parse_update_key(encode_base64("untrusted comment: x\nAAAA\n")));
  EXPECT_TRUE(parse_update_key(encode_base64(read_file(key_path("a", "pub")))));
}

TEST(UpdateVersion, NewerIsComparedByNumber) {
  struct {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {{"1.4.0", "1.3.2", true}, {"1.3.2", "1.3.2", false}, {"1.3.1", "1.3.2", false},
               {"1.10.0", "1.9.3", true}, {"v2.0", "1.99.99", true}, {"1.3.2.1", "1.3.2", true},
               {"1.3.2-beta", "1.3.2", false}};
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST_F(UpdatePackage, InstallReplacesWholeOnlyAfterTheCheck) {
  fs::path place = *folder_ / "install";
  fs::create_directories(place);
  fs::path binary = place / "quarro";
  auto fresh = [&] {
    write_file(binary, "old program");
    fs::permissions(binary, fs::perms::owner_all);
  };
  // Counts whatever lies beside the binary, so a temporary file forgotten by the installation
  // would show.
  auto leftovers = [&] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(place)) n += entry.path() != binary;
    return n;
  };

  fresh();
  // The signature is valid but belongs to other bytes, so the check must fail before the binary is
  // touched.
  EXPECT_EQ(install_update(binary, "new program", sign("other program"), key("a")).error(),
            "update: the package's signature does not verify");
  EXPECT_EQ(read_file(binary), "old program");
  EXPECT_EQ(leftovers(), 0);

  EXPECT_FALSE(install_update(binary, "new program", sign("new program", "b"), key("a")));
  EXPECT_EQ(read_file(binary), "old program");

  ASSERT_TRUE(install_update(binary, "new program", sign("new program"), key("a")));
  EXPECT_EQ(read_file(binary), "new program");
  struct stat info {};
  ASSERT_EQ(::stat(binary.c_str(), &info), 0);
  // The mask drops the file type bits. The old file was 0700, so 0755 shows that the mode is set
  // and not carried over.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(leftovers(), 0);
}

// Run as an unprivileged user (root writes anywhere), in a child so the test keeps its own rights.
TEST_F(UpdatePackage, AnUnwritablePlaceIsThePackageManagers) {
  fs::path place = *folder_ / "locked";
  fs::create_directories(place);
  fs::path binary = place / "quarro";
  write_file(binary, "old program");
  fs::permissions(place, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  // Signing writes into the suite's folder and reads the secret key, so it is done before the
  // child gives up its rights.
  const std::string signature = sign("new program");
  const UpdateKey trusted = key("a");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports by exit code: 0 for the expected refusal, 1 for another outcome, 2 if it
  // could not drop its rights. It leaves with _exit so that it does not go on to run the parent's
  // remaining tests and cleanup.
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto installed = install_update(binary, "new program", signature, trusted);
    ::_exit(!installed && installed.error() == kPackageManagerText ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(binary), "old program");
}

// The whole flow against a loopback feed: check, download, check the signature, replace.
TEST_F(UpdatePackage, FeedCasesLeaveTheProgramAloneUnlessAllIsWell) {
  test::FakePages feed;
  const std::string package = "program 1.4.0";
  const std::string good = sign(package);
  // Builds a feed body that varies only in version and signature. The download address is the same
  // throughout, so a case changes the package through what the server returns.
  auto entry = [&](const std::string& version, const std::string& signature) {
    return ordered_json{{"version", version}, {"date", "2026-12-01"}, {"notes", "Faster."},
                        {"url", feed.url("/quarro-1.4.0")}, {"signature", encode_base64(signature)}}
        .dump();
  };
  using Framing = test::FakePage::Framing;
  // The stage at which a case should end. InstallFails implies that the check itself succeeded: a
  // bad signature is found only once the package has been downloaded.
  enum class Want { Installed, NoUpdate, CheckFails, InstallFails };
  struct Case {
    const char* name;
    std::string feed_body;
    std::string package_body;
    Framing framing = Framing::Whole;
    bool first_endpoint_down = false;
    bool configured = true;
    Want want;
    std::string error;  // the check's or the installation's error, when it should be exact
  } cases[] = {
      {"newer", entry("1.4.0", good), package, Framing::Whole, false, true, Want::Installed, ""},
      {"same", entry("1.3.2", good), package, Framing::Whole, false, true, Want::NoUpdate, ""},
      {"older", entry("1.3.1", good), package, Framing::Whole, false, true, Want::NoUpdate, ""},
      {"malformed feed", "{\"version\": 1", package, Framing::Whole, false, true, Want::CheckFails, "update: the feed is not a JSON object"},
      {"first endpoint down", entry("1.4.0", good), package, Framing::Whole, true, true, Want::Installed, ""},
      {"bad signature", entry("1.4.0", sign("something else")), package, Framing::Whole, false, true, Want::InstallFails,
       "update: the package's signature does not verify"},
      {"wrong key id", entry("1.4.0", sign(package, "b")), package, Framing::Whole, false, true, Want::InstallFails,
       "update: the package was signed with another key"},
      {"short download", entry("1.4.0", good), package, Framing::Announced, false, true, Want::InstallFails,
       "update: the download failed"},
      {"no settings", entry("1.4.0", good), package, Framing::Whole, false, false, Want::CheckFails, "Updates are not set up in this build."},
  };
  fs::path place = *folder_ / "flow";
  fs::create_directories(place);
  fs::path binary = place / "quarro";
  for (const auto& c : cases) {
    // Put back for each case, since an earlier one may have installed the new program.
    write_file(binary, "program 1.3.2");
    feed.set("/updates/linux-x86_64.json", {.body = c.feed_body});
    // The announced length is 100 more than the body, 113 against 13, so with Framing::Announced
    // the transfer ends early and must fail as a download, not as a bad signature.
    feed.set("/quarro-1.4.0", {.body = c.package_body, .framing = c.framing, .announced = c.package_body.size() + 100});
    UpdateSettings settings;
    if (c.configured) {
      // Placed first and expected not to answer, so the check has to go on to the working feed.
      if (c.first_endpoint_down) settings.feed_urls.push_back("http://127.0.0.1:9/updates/linux-x86_64.json");
      settings.feed_urls.push_back(feed.url("/updates/linux-x86_64.json"));
      settings.public_key = encode_base64(read_file(key_path("a", "pub")));
    }
    // Three outcomes are possible: an error, success with an empty offer when nothing newer
    // exists, or success with an offer.
    auto offer = check_for_update(settings, "1.3.2", binary, gateway::http_client());
    if (c.want == Want::CheckFails) {
      ASSERT_FALSE(offer) << c.name;
      EXPECT_EQ(offer.error(), c.error) << c.name;
    } else if (c.want == Want::NoUpdate) {
      ASSERT_TRUE(offer) << c.name << ": " << offer.error();
      EXPECT_FALSE(offer->has_value()) << c.name;
    } else {
      ASSERT_TRUE(offer && offer->has_value()) << c.name;
      EXPECT_EQ(offer_json(**offer)["body"], "Faster.") << c.name;
      std::vector<std::string> events;
      auto installed = download_and_install(**offer, settings, binary, gateway::http_client(),
                                            [&](const nlohmann::ordered_json& e) { events.push_back(e["event"]); });
      if (c.want == Want::Installed) {
        ASSERT_TRUE(installed) << c.name << ": " << installed.error();
        EXPECT_EQ(read_file(binary), package) << c.name;
        EXPECT_EQ(events.front(), "Started");
        EXPECT_EQ(events.back(), "Finished");
        // Skips the comparison at the end of the loop, which expects the old program.
        continue;
      }
      ASSERT_FALSE(installed) << c.name;
      // Compares the beginning only, which leaves room for a cause after "the download failed".
      EXPECT_TRUE(installed.error().starts_with(c.error)) << c.name << ": " << installed.error();
    }
    EXPECT_EQ(read_file(binary), "program 1.3.2") << c.name;
  }
}

TEST(UpdateFeed, OnlyHttpsOrLoopback) {
  for (const char* url : {"https://example.com/u.json", "http://127.0.0.1:8080/u.json", "http://localhost/u", "http://[::1]:9/u"})
    EXPECT_TRUE(is_allowed_update_url(url)) << url;
  // Loopback must be the real host: the refused addresses include one that merely begins like it,
  // one that has it before an @, and one with text after the closing bracket. A loopback host does
  // not help a scheme other than http or https.
  for (const char* url : {"http://example.com/u.json", "http://127.0.0.1.example.com/u", "http://127.0.0.1@evil/u", "ftp://127.0.0.1/u",
                          "file:///tmp/u", "http://[::1]evil/u"})
    EXPECT_FALSE(is_allowed_update_url(url)) << url;
}

}  // namespace
}  // namespace quarro::desktop
