/*
 * Installs a new in-memory keyring for each test and drops cached and pending keys both before and
 * after it.
 */
#include "vault_fixture.h"

#include "platform/keyring.h"
#include "store/db_key.h"
#include "vault/recovery_key.h"

namespace quarro::vault::test {

void VaultTest::SetUp() {
  keyring_ = platform::make_in_memory_keyring();
  platform::set_keyring(keyring_);
  ASSERT_TRUE(store::clear_cached_db_key());
  ASSERT_TRUE(take_pending_recovery_key());
}

void VaultTest::TearDown() {
  // A failed ASSERT_TRUE returns at once, leaving the pending key untaken.
  ASSERT_TRUE(store::clear_cached_db_key());
  ASSERT_TRUE(take_pending_recovery_key());
}

}  // namespace quarro::vault::test
