#include <gtest/gtest.h>

#include <libsecret/secret.h>
#include <signal.h>

#include <cstdlib>
#include <functional>
#include <string>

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
  for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "ZELVA_CONFIG"})
    zelva::platform::set_env_var(v, std::nullopt);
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

// Follows who owns the Secret Service's bus name, on a bus connection and a
// main context of its own (libsecret's shared connection is left alone).
class SecretsOwner {
 public:
  SecretsOwner() {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (error != nullptr) g_error_free(error);
    if (bus_ != nullptr) {
      // No auto-start: a vanished service must not be activated behind the test's back.
      watch_ = g_bus_watch_name_on_connection(bus_, kName, G_BUS_NAME_WATCHER_FLAGS_NONE, &SecretsOwner::appeared,
                                              &SecretsOwner::vanished, this, nullptr);
    }
    // A hang guard only: a service that never comes back ends the wait.
    guard_ = g_timeout_source_new_seconds(90);
    g_source_set_callback(guard_, &SecretsOwner::give_up, this, nullptr);
    g_source_attach(guard_, context_);
  }
  ~SecretsOwner() {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    g_source_destroy(guard_);
    g_source_unref(guard_);
    if (bus_ != nullptr) g_object_unref(bus_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  SecretsOwner(const SecretsOwner&) = delete;
  SecretsOwner& operator=(const SecretsOwner&) = delete;

  bool connected() const { return bus_ != nullptr; }

  // Waits until the name has an owner other than `not_this` (empty: any);
  // gives the owner's unique name, empty when the wait gave up.
  std::string wait_for_owner(const std::string& not_this = "") {
    while (!gave_up_ && (owner_.empty() || owner_ == not_this)) g_main_context_iteration(context_, TRUE);
    return gave_up_ ? std::string() : owner_;
  }

  // Waits until nobody owns the name; false when the wait gave up.
  bool wait_for_no_owner() {
    while (!gave_up_ && (!known_ || !owner_.empty())) g_main_context_iteration(context_, TRUE);
    return !gave_up_;
  }

  // The process that owns the name now (0 when unknown).
  pid_t owner_pid() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", kName), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
      if (error != nullptr) g_error_free(error);
      return 0;
    }
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
  }

 private:
  static constexpr const char* kName = "org.freedesktop.secrets";

  static void appeared(GDBusConnection* /*bus*/, const gchar* /*name*/, const gchar* owner, gpointer self) {
    static_cast<SecretsOwner*>(self)->owner_ = owner;
    static_cast<SecretsOwner*>(self)->known_ = true;
  }
  static void vanished(GDBusConnection* /*bus*/, const gchar* /*name*/, gpointer self) {
    static_cast<SecretsOwner*>(self)->owner_.clear();
    static_cast<SecretsOwner*>(self)->known_ = true;
  }
  static gboolean give_up(gpointer self) {
    static_cast<SecretsOwner*>(self)->gave_up_ = true;
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_ = g_main_context_new();
  GDBusConnection* bus_ = nullptr;
  guint watch_ = 0;
  GSource* guard_ = nullptr;
  std::string owner_;
  bool known_ = false;
  bool gave_up_ = false;
};

// Ends the keyring service and starts it again with `command`; false when
// the fresh one did not take the bus name.
bool restart_keyring_service(const char* command) {
  SecretsOwner secrets;
  if (!secrets.connected()) return false;
  const std::string first = secrets.wait_for_owner();
  const pid_t daemon = secrets.owner_pid();
  if (first.empty() || daemon <= 0 || ::kill(daemon, SIGTERM) != 0 || !secrets.wait_for_no_owner()) return false;
  if (std::system(command) != 0) return false;
  return !secrets.wait_for_owner(first).empty() && secrets.owner_pid() != daemon;
}

// The login keyring unlocked, as a desktop session's sign-in leaves it (the
// daemon forks off once it is unlocked; its name follows).
constexpr const char* kUnlockedKeyring = "printf %s pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null";

// The keyring service ends and a fresh one starts (a desktop session's
// keyring restarting): the running program reads and writes its entries
// again without being restarted itself.
TEST_F(LibsecretBackend, KeyringServiceRestartIsReconnected) {
  const std::string account = "restart-account-" + std::to_string(::getpid());
  ASSERT_TRUE(store_->set(kCredentialService, account, "kept across the restart").ok());
  auto before = store_->get(kCredentialService, account);
  ASSERT_TRUE(before.ok()) << before.error();
  ASSERT_EQ(before->value_or(""), "kept across the restart");

  ASSERT_TRUE(restart_keyring_service(kUnlockedKeyring));

  auto after = store_->get(kCredentialService, account);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->value_or(""), "kept across the restart");
  ASSERT_TRUE(store_->set(kCredentialService, account, "written after").ok());
  auto written = store_->get(kCredentialService, account);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(written->value_or(""), "written after");
  ASSERT_TRUE(store_->remove(kCredentialService, account).ok());
}

// Locks the default keyring through the service; false when it was not locked.
bool lock_default_keyring() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) return false;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  gint locked = 0;
  if (collection != nullptr) {
    GList* objects = g_list_append(nullptr, collection);
    locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_object_unref(collection);
  }
  g_object_unref(service);
  if (error != nullptr) g_error_free(error);
  return locked == 1;
}

// A locked keyring answers an error, never "no entry" (callers would make a
// new secret on "no entry"): one locked while the service runs, which lists
// the entry as locked, and one the service restarted with, which lists none
// of its entries. Runs last: the private keyring stays locked, as unlocking
// it again would ask the person for its password.
TEST_F(LibsecretBackend, ZzLockedKeyringIsAnErrorNotNoEntry) {
  struct Case {
    const char* name;
    std::function<bool()> lock;
    const char* said;  // after "credential store: the keyring "
  };
  const Case cases[] = {
      {"the service restarted with the keyring locked",
       [] { return restart_keyring_service("gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1"); },
       "that would hold '"},
      {"the keyring locked while the service runs", lock_default_keyring, "holding '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(restart_keyring_service(kUnlockedKeyring));
    const std::string account = "locked-account-" + std::to_string(::getpid());
    ASSERT_TRUE(store_->set(kCredentialService, account, "kept").ok());
    ASSERT_TRUE(c.lock());

    auto got = store_->get(kCredentialService, account);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), std::string("credential store: the keyring ") + c.said + account + "' is locked");
    EXPECT_EQ(got.error_kind(), ErrorKind::kCredentialsLocked);
    EXPECT_TRUE(got.is(ErrorKind::kCredentialsUnavailable));  // the stored secret may well be fine
    // An entry never stored is not told missing either: the keyring may hold it.
    auto other = store_->get(kCredentialService, account + "-never-stored");
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error_kind(), ErrorKind::kCredentialsLocked) << other.error();
  }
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
