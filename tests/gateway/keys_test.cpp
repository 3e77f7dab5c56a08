// Provider keys against a keyring that hangs: the bounded start-up lookup and the lookup again on first use.
#include "gateway/keys.h"

#include <condition_variable>

#include <gtest/gtest.h>

#include "fakes/fake_provider.h"
#include "gateway/endpoint_listing.h"
#include "gateway/provider.h"
#include "platform/in_memory_keyring.h"
#include "store/history_db.h"
#include "store/migrations.h"
#include "temp_dir.h"

namespace quarro::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::KeyringError;
using platform::SecretPurpose;

// Reads wait until the gate opens, as a Secret Service that does not answer keeps its callers waiting.
class GatedKeyring final : public platform::Keyring {
 public:
  std::expected<std::optional<std::string>, KeyringError> read(std::string_view account,
                                                               SecretPurpose purpose) override {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and a gate opened before the reader arrived, whose
    // notification it would have missed.
    opened_.wait(lock, [&] { return open_; });
    // Released first, so the inner keyring is not called while the gate's lock is held.
    lock.unlock();
    return inner_->read(account, purpose);
  }
  // Writes skip the gate, which lets a test store a key while reads are still stuck.
  std::expected<void, KeyringError> write(std::string_view account, std::string_view secret,
                                          SecretPurpose purpose) override {
    return inner_->write(account, secret, purpose);
  }
  std::expected<void, KeyringError> erase(std::string_view account, SecretPurpose purpose) override {
    return inner_->erase(account, purpose);
  }
  // The gate opens once and stays open; notify_all is needed because several reads may be waiting.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::shared_ptr<platform::InMemoryKeyring> inner_ = platform::make_in_memory_keyring();
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

Endpoint endpoint_at(std::string id, std::string base_url) {
  Endpoint e;
  e.id = std::move(id);
  e.label = "Fake";
  e.protocol = Protocol::OpenAi;
  e.base_url = std::move(base_url);
  e.auth = AuthMode{AuthMode::Kind::Bearer, {}};
  return e;
}

ChatRequest hello() {
  ChatRequest r;
  r.model = "m";
  r.messages = {Message{Role::User, {TextBlock{"hello"}}}};
  return r;
}

// Points the key presence file at a fresh folder for each test. The destructor body runs before
// temp is destroyed, so the process-wide setting is cleared while the folder still exists.
class KeysTest : public ::testing::Test {
 protected:
  KeysTest() { set_key_presence_folder(temp.path()); }
  ~KeysTest() override { set_key_presence_folder({}); }

  test::TempDir temp;
};

TEST_F(KeysTest, TheStartGivesAHangingKeyringOnlyTheWait) {
  auto gated = std::make_shared<GatedKeyring>();
  // Replaces the keyring for the whole process, so each test installs its own before touching
  // keys.
  platform::set_keyring(gated);
  ASSERT_TRUE(gated->write("first", "sk-1", SecretPurpose::ProviderKey));
  auto keys = resolve_api_keys({endpoint_at("first", "https://a.example"), endpoint_at("second", "https://b.example")},
                               50ms);
  ASSERT_EQ(keys.size(), 2u);
  // Both entries are empty optionals: no answer yet, which is different from an answer that there
  // is no key.
  EXPECT_FALSE(keys[0] || keys[1]);
  EXPECT_TRUE(keyring_is_stalled());
  {
    // The endpoint listing answers on the dispatcher's thread: it must not join the wait.
    auto connection = store::open_history_db(temp.path() / "quarro.db");
    ASSERT_TRUE(connection && store::run_migrations(*connection));
    auto rows = list_endpoints(store::SharedDb(std::move(*connection)));
    ASSERT_TRUE(rows) << rows.error();
    // With no keyring answer and no stored presence, an endpoint counts as configured exactly when
    // it is local.
    for (const auto& row : *rows) EXPECT_EQ(row["configured"], row["is_local"]) << row["id"];
    EXPECT_TRUE(load_key_presence().empty()) << "a keyring that did not answer says nothing about its keys";
  }
  gated->open();  // lets the abandoned lookup finish
  // This read goes through the opened gate and gets an answer, which is what clears the stalled
  // state checked next.
  ASSERT_TRUE(read_api_key("first"));
  EXPECT_FALSE(keyring_is_stalled()) << "an answer ends the stall";

  auto answering = platform::make_in_memory_keyring();
  platform::set_keyring(answering);
  ASSERT_TRUE(answering->write("first", "sk-1", SecretPurpose::ProviderKey));
  // A keyring that answers is waited for in full, however long the limit.
  keys = resolve_api_keys({endpoint_at("first", "https://a.example"), endpoint_at("second", "https://b.example")},
                          60s);
  ASSERT_EQ(keys.size(), 2u);
  ASSERT_TRUE(keys[0] && keys[1]);
  EXPECT_EQ(keys[0]->key, "sk-1");
  // The keyring did answer here, so the entry is present with an empty key and no failure mark,
  // unlike the empty optional of the stalled start.
  EXPECT_EQ(keys[1]->key, "");
  EXPECT_FALSE(keys[1]->keyring_failed);
}

TEST_F(KeysTest, APendingProviderLooksItsKeyUpOnUseUntilTheKeyringAnswers) {
  test::FakeProvider fake;
  auto keyring = platform::make_in_memory_keyring();
  platform::set_keyring(keyring);
  HttpEndpointProvider provider(endpoint_at("late", fake.url() + "/v1"), "");
  // Marks the empty key as not yet known, so that calls look it up instead of taking it as final.
  provider.http().mark_key_pending();

  // The first call meets a failing keyring. It must still send its request, and the key must stay
  // pending.
  keyring->fail_with(KeyringError{KeyringError::Kind::Unavailable, "Timeout was reached"});
  (void)provider.chat(hello(), {});
  EXPECT_TRUE(provider.http().key_pending()) << "a failed lookup is tried again on the next use";

  keyring->fail_with(std::nullopt);
  ASSERT_TRUE(keyring->write("late", "sk-late", SecretPurpose::ProviderKey));
  (void)provider.chat_stream(hello(), {}, {});
  EXPECT_FALSE(provider.http().key_pending());
  // The count is taken after the key has settled, so any further read by the next call would show
  // as a difference.
  const int reads = keyring->reads();
  (void)provider.chat(hello(), {});
  EXPECT_EQ(keyring->reads(), reads) << "a settled key is not looked up again";

  const auto requests = fake.requests();
  // Three requests for three calls: the failed lookup did not hold back the first one. Replies are
  // ignored, as the headers are what matters here.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer") << "keyless until the keyring answers";
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer sk-late");
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer sk-late");
}

TEST_F(KeysTest, ThePresenceFileIsKeptOnlyInTheFolderStartUpHandsOver) {
  platform::set_keyring(platform::make_in_memory_keyring());
  const auto file = temp.path() / "key-presence.json";
  ASSERT_TRUE(store_api_key("first", "sk-1"));
  // The file records that a key exists under this id, not the key itself.
  EXPECT_EQ(test::read_file(file), "{\n  \"first\": true\n}");

  test::TempDir elsewhere;
  // The variable names a folder that is really there, so a fallback to it would leave a file
  // behind and be noticed.
  test::ScopedEnv data_dir{"QUARRO_DATA_DIR", elsewhere.path().string()};
  set_key_presence_folder({});
  ASSERT_TRUE(store_api_key("second", "sk-2"));
  EXPECT_TRUE(load_key_presence().empty());
  EXPECT_FALSE(fs::exists(elsewhere / "key-presence.json")) << "the environment names no folder of its own";
  // The second key was stored after the folder was cleared, so the earlier file must still list
  // the first one alone.
  EXPECT_EQ(test::read_file(file), "{\n  \"first\": true\n}");
}

TEST_F(KeysTest, TheWaitIsASetting) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::milliseconds wait;
  };
  // Zero is a valid setting and means no wait. An empty, negative or suffixed value is not read in
  // part: "2s" gives the default 3000 ms, the same as an unset variable, and not 2.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, 3000ms}, {"250", 250ms}, {"0", 0ms}, {"", 3000ms}, {"-5", 3000ms}, {"2s", 3000ms}}) {
    test::ScopedEnv wait{"QUARRO_KEYRING_WAIT_MS", c.value};
    EXPECT_EQ(keyring_wait(), c.wait) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace quarro::gateway
