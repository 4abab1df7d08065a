#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <cstdlib>

#include "platform/credential_store.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "support/temp_home.h"

namespace zelva::platform {
namespace {

TEST(Folders, XdgAndHome) {
  zelva::testing::TempHome home;
  EXPECT_EQ(*data_dir(), home.home() / ".local/share/com.orvikalabs.zelva");
  EXPECT_EQ(*log_dir(), home.home() / ".local/state/com.orvikalabs.zelva");
  EXPECT_EQ(*settings_path(), home.home() / ".config/com.orvikalabs.zelva/config.json");
  zelva::platform::set_env_var("XDG_DATA_HOME", std::string("/x/data"));
  zelva::platform::set_env_var("XDG_STATE_HOME", std::string("relative"));  // not absolute: ignored
  zelva::platform::set_env_var("ZELVA_CONFIG", std::string("/etc/zelva.json"));
  EXPECT_EQ(*data_dir(), std::filesystem::path("/x/data/com.orvikalabs.zelva"));
  EXPECT_EQ(*log_dir(), home.home() / ".local/state/com.orvikalabs.zelva");
  EXPECT_EQ(*settings_path(), std::filesystem::path("/etc/zelva.json"));
  zelva::platform::set_env_var("HOME", std::nullopt);
  EXPECT_TRUE(data_dir().ok());
  EXPECT_EQ(log_dir().error(), "HOME not set");
  for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "ZELVA_CONFIG"}) zelva::platform::set_env_var(v, std::nullopt);
}

// Runs against the real Secret Service only inside the private keyring that
// ctest sets up (ZELVA_REAL_KEYRING=1); elsewhere it would reach the user's keyring.
class LibsecretBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zelva::platform::env_var("ZELVA_REAL_KEYRING")) GTEST_SKIP() << "needs the private keyring";
    store_ = make_secret_service_store();
  }
  std::shared_ptr<CredentialStore> store_;
};

TEST_F(LibsecretBackend, SetGetDeleteAndNoEntry) {
  const std::string account = "test-account-" + std::to_string(::getpid());
  auto missing = store_->get(kCredentialService, account);
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store_->set(kCredentialService, account, "first").ok());
  ASSERT_TRUE(store_->set(kCredentialService, account, "second\n").ok());
  auto got = store_->get(kCredentialService, account);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->value_or(""), "second\n");
  // Entries are told apart by account and by service.
  auto other = store_->get("another.service", account);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());

  auto removed = store_->remove(kCredentialService, account);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  auto again = store_->remove(kCredentialService, account);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

// A locked keyring answers an error, never "no entry" (callers would make a
// new secret on "no entry"). Runs last: the private keyring stays locked, as
// unlocking it again would ask the person for its password.
TEST_F(LibsecretBackend, ZzLockedKeyringIsAnErrorNotNoEntry) {
  const std::string account = "locked-account-" + std::to_string(::getpid());
  ASSERT_TRUE(store_->set(kCredentialService, account, "kept").ok());
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error != nullptr ? error->message : "");
  GList* objects = g_list_append(nullptr, collection);
  const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  ASSERT_EQ(locked, 1) << (error != nullptr ? error->message : "");

  auto got = store_->get(kCredentialService, account);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "credential store: the keyring holding '" + account + "' is locked");
}

TEST(SecretServiceStore, NoSessionBusIsAnErrorNotNoEntry) {
  if (zelva::platform::env_var("ZELVA_REAL_KEYRING")) GTEST_SKIP();
  const std::optional<std::string> saved = zelva::platform::env_var("DBUS_SESSION_BUS_ADDRESS");
  zelva::platform::set_env_var("DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/zelva-bus"));
  auto store = make_secret_service_store();
  auto r = store->get(kCredentialService, "anything");
  EXPECT_FALSE(r.ok());
  zelva::platform::set_env_var("DBUS_SESSION_BUS_ADDRESS", saved);
}

}  // namespace
}  // namespace zelva::platform
