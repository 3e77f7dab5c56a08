#include "guard/approvals.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "store/history_db.h"
#include "temp_dir.h"

namespace quarro::guard {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string bash_digest_key(const json& input) { return "Bash:sha256:" + sha256_hex(input.dump()); }

TEST(ApprovalRuleKey, HeadsForPlainListedCommandsAndDigestsForEverythingElse) {
  struct Case {
    json input;
    std::string expected;
  } cases[] = {
      {{{"command", "cargo test parser --release"}}, "Bash:head:cargo test"},
      {{{"command", "  cargo   test\tparser "}}, "Bash:head:cargo test"},
      {{{"command", "tsc"}}, "Bash:head:tsc"},
      {{{"command", "git status"}}, "Bash:head:git status"},
      {{{"command", "git\u3000log"}}, "Bash:head:git log"},
      {{{"command", "tsc --noEmit"}}, bash_digest_key({{"command", "tsc --noEmit"}})},
      {{{"command", "cargo test src/x"}}, bash_digest_key({{"command", "cargo test src/x"}})},
      {{{"command", "git status .hidden"}}, bash_digest_key({{"command", "git status .hidden"}})},
      {{{"command", "git status ~"}}, bash_digest_key({{"command", "git status ~"}})},
      {{{"command", "git diff id_rsa"}}, bash_digest_key({{"command", "git diff id_rsa"}})},
      {{{"command", "npm test && rm x"}}, bash_digest_key({{"command", "npm test && rm x"}})},
      {{{"command", "npm test; x"}}, bash_digest_key({{"command", "npm test; x"}})},
      {{{"command", "npm test | x"}}, bash_digest_key({{"command", "npm test | x"}})},
      {{{"command", "npm test `x`"}}, bash_digest_key({{"command", "npm test `x`"}})},
      {{{"command", "npm test > x"}}, bash_digest_key({{"command", "npm test > x"}})},
      {{{"command", "npm test $(x)"}}, bash_digest_key({{"command", "npm test $(x)"}})},
      {{{"command", "make all"}}, bash_digest_key({{"command", "make all"}})},
      {{{"command", "   "}}, bash_digest_key({{"command", "   "}})},
      {{{"timeout", 5}}, bash_digest_key({{"timeout", 5}})},
  };
  for (const auto& c : cases) EXPECT_EQ(approval_rule_key("Bash", c.input), c.expected) << c.input;

  json with_timeout{{"command", "make all"}, {"timeout", 10}};
  EXPECT_NE(approval_rule_key("Bash", with_timeout), approval_rule_key("Bash", {{"command", "make all"}, {"timeout", 20}}));
  // Members are digested in name order, whatever order the call wrote them in.
  EXPECT_EQ(approval_rule_key("Write", json::parse(R"({"b":1,"a":"é"})")),
            "Write:sha256:" + sha256_hex(R"({"a":"é","b":1})"));
}

struct StoreFixture : ::testing::Test {
  test::TempDir temp;
  fs::path base = fs::canonical(temp.path());
  fs::path folder = base / "project";
  store::SharedDb db = open_db();
  StoreFixture() { fs::create_directories(folder); }

  store::SharedDb open_db() {
    auto factory = store::ConnectionFactory::for_file(base / "quarro.db");
    EXPECT_TRUE(factory) << factory.error();
    auto connection = store::open_current_history(*factory);
    EXPECT_TRUE(connection) << connection.error();
    return store::SharedDb(std::move(*connection));
  }
};

TEST_F(StoreFixture, RememberedApprovalsCoverCallsUpToTheirRisk) {
  EXPECT_FALSE(remembered_approval(db, folder, "Bash:head:cargo test", Risk::Read));
  ASSERT_TRUE(remember_approval(db, folder, "Bash:head:cargo test", Risk::Write, "cargo test"));
  fs::create_symlink(folder, base / "alias");
  for (const fs::path& f : {folder, base / "alias"}) {
    EXPECT_TRUE(remembered_approval(db, f, "Bash:head:cargo test", Risk::Read)) << f;
    EXPECT_TRUE(remembered_approval(db, f, "Bash:head:cargo test", Risk::Write)) << f;
    EXPECT_FALSE(remembered_approval(db, f, "Bash:head:cargo test", Risk::Network)) << f;
  }
  EXPECT_FALSE(remembered_approval(db, folder, "Bash:head:cargo build", Risk::Read));
  EXPECT_FALSE(remembered_approval(db, base, "Bash:head:cargo test", Risk::Read));

  ASSERT_TRUE(remember_approval(db, folder, "Bash:head:cargo test", Risk::Destructive, "cargo test -- --ignored"));
  EXPECT_TRUE(remembered_approval(db, folder, "Bash:head:cargo test", Risk::Destructive));
  ASSERT_TRUE(remember_approval(db, folder, "Bash:head:cargo test", Risk::Read, "cargo test"));  // a later answer replaces
  EXPECT_FALSE(remembered_approval(db, folder, "Bash:head:cargo test", Risk::Write));
}

TEST_F(StoreFixture, StoredTextsThatAreNoLevelOrClassReadAsTheCarefulDefault) {
  ASSERT_TRUE(save_workspace_trust(db, folder.string(), TrustLevel::trusted));
  EXPECT_EQ(load_workspace_trust(db, folder.string()), TrustLevel::trusted);
  ASSERT_TRUE((*db.lock())->exec("UPDATE workspace_trust SET trust = 'Trusted'"));
  EXPECT_EQ(load_workspace_trust(db, folder.string()), TrustLevel::guarded);
  ASSERT_TRUE(remember_approval(db, folder, "k", Risk::Execute, "d"));
  ASSERT_TRUE((*db.lock())->exec("UPDATE approvals SET risk = 'execute'"));
  EXPECT_FALSE(remembered_approval(db, folder, "k", Risk::Read));
}

TEST(TrustStoreFailures, AnUnusableHandleReadsAsGuardedAndNotRememberedAndWritesSayWhy) {
  store::SharedDb db{store::Connection()};
  EXPECT_EQ(load_workspace_trust(db, "/x"), TrustLevel::guarded);
  EXPECT_FALSE(remembered_approval(db, "/x", "k", Risk::Read));
  auto remembered = remember_approval(db, "/x", "k", Risk::Read, "d");
  ASSERT_FALSE(remembered);
  EXPECT_TRUE(remembered.error().starts_with("remember approval: ")) << remembered.error();
  EXPECT_FALSE(save_workspace_trust(db, "/x", TrustLevel::locked));
}

}  // namespace
}  // namespace quarro::guard
