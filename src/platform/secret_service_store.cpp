// Credential store over the freedesktop Secret Service (libsecret).
// The item-path calls (search answering unlocked and locked paths apart, a
// secret read by path) are in the part of the API libsecret asks to be
// acknowledged.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <string>

#include "platform/credential_store.h"

namespace zelva::platform {
namespace {

const SecretSchema* zelva_schema() {
  static const SecretSchema schema = {kCredentialService,
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

std::string take_error(GError* error, const char* what) {
  std::string text = std::string("credential store: ") + what + ": " +
                     (error != nullptr && error->message != nullptr ? error->message : "unknown error");
  if (error != nullptr) g_error_free(error);
  return text;
}

// Whether the keyring new entries go into (the default collection) is
// locked. A keyring service that restarted with it locked shows none of its
// items, so an unlocked one alone tells that an entry is missing.
Result<bool> default_keyring_locked(SecretService* svc) {
  GError* error = nullptr;
  SecretCollection* keyring =
      secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (keyring == nullptr) {
    if (error == nullptr) return false;  // no default keyring: nothing is kept anywhere
    return fail(ErrorKind::kCredentialsUnavailable, take_error(error, "default keyring"));
  }
  const bool locked = secret_collection_get_locked(keyring) != FALSE;
  g_object_unref(keyring);
  return locked;
}

// Runs `call` once more on a fresh connection when it failed for a reason
// other than a locked keyring: libsecret keeps one connection to the service
// for the process, and after the keyring service restarts that connection
// only answers errors until it is dropped.
template <class Call>
auto with_reconnect(Call call) -> decltype(call()) {
  auto first = call();
  if (first.ok() || first.is(ErrorKind::kCredentialsLocked)) return first;
  secret_service_disconnect();
  return call();
}

// The secret of the item at `path`: the item's GetSecret over the service's
// own connection, in the service's session, decoded by libsecret. Not
// secret_service_get_secret_for_dbus_path_sync, whose every call keeps about
// a kilobyte of the process's memory for good (a read of the content key
// comes with every tool call). Nothing, with `error` set, when the session
// or the call fails.
SecretValue* read_secret(SecretService* svc, const gchar* path, GError** error) {
  if (!secret_service_ensure_session_sync(svc, nullptr, error)) return nullptr;
  GDBusProxy* proxy = G_DBUS_PROXY(svc);
  GVariant* reply = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path, "org.freedesktop.Secret.Item",
      "GetSecret", g_variant_new("(o)", secret_service_get_session_dbus_path(svc)), G_VARIANT_TYPE("((oayays))"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  if (reply == nullptr) return nullptr;
  GVariant* secret = g_variant_get_child_value(reply, 0);
  SecretValue* value = secret_service_decode_dbus_secret(svc, secret);
  g_variant_unref(secret);
  g_variant_unref(reply);
  return value;
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(const std::string& service, const std::string& account) override {
    return with_reconnect([&] { return get_once(service, account); });
  }

  Status set(const std::string& service, const std::string& account, const std::string& secret) override {
    return with_reconnect([&] { return set_once(service, account, secret); });
  }

  Result<bool> remove(const std::string& service, const std::string& account) override {
    return with_reconnect([&] { return remove_once(service, account); });
  }

 private:
  // Two calls to the service: the search, which answers unlocked and locked
  // items apart, and the reading of the first unlocked item's secret; when
  // the search finds nothing, whether the default keyring is locked.
  static Result<std::optional<std::string>> get_once(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (svc == nullptr) {
      return fail(ErrorKind::kCredentialsUnavailable, take_error(error, "Secret Service unavailable"));
    }

    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    // Search without unlocking: a locked item must surface as an error, not as "no entry".
    const gboolean searched =
        secret_service_search_for_dbus_paths_sync(svc, zelva_schema(), attrs, nullptr, &unlocked, &locked, &error);
    g_hash_table_unref(attrs);
    Result<std::optional<std::string>> out = std::optional<std::string>{};
    if (!searched) {
      out = fail(ErrorKind::kCredentialsUnavailable, take_error(error, "search"));
    } else if (locked != nullptr && locked[0] != nullptr) {
      out = fail(ErrorKind::kCredentialsLocked, "credential store: the keyring holding '" + account + "' is locked");
    } else if (unlocked != nullptr && unlocked[0] != nullptr) {
      SecretValue* value = read_secret(svc, unlocked[0], &error);
      if (value == nullptr) {
        out = error != nullptr ? fail(ErrorKind::kCredentialsUnavailable, take_error(error, "read secret"))
                               : fail("credential store: read secret: no value returned");
      } else {
        const gchar* text = secret_value_get_text(value);
        if (text == nullptr) {
          out = fail("credential store: read secret: value is not text");
        } else {
          out = std::optional<std::string>(std::string(text));
        }
        secret_value_unref(value);
      }
    } else if (auto locked_keyring = default_keyring_locked(svc); !locked_keyring.ok()) {
      out = locked_keyring.failure();
    } else if (*locked_keyring) {
      out = fail(ErrorKind::kCredentialsLocked,
                 "credential store: the keyring that would hold '" + account + "' is locked");
    }
    g_strfreev(unlocked);
    g_strfreev(locked);
    g_object_unref(svc);
    return out;
  }

  static Status set_once(const std::string& service, const std::string& account, const std::string& secret) {
    GError* error = nullptr;
    const std::string label = service + " " + account;
    gboolean stored =
        secret_password_store_sync(zelva_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                   &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (!stored) return fail(take_error(error, "store secret"));
    return ok();
  }

  static Result<bool> remove_once(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(zelva_schema(), nullptr, &error, "service", service.c_str(),
                                                  "account", account.c_str(), nullptr);
    if (error != nullptr) return fail(take_error(error, "delete secret"));
    return removed != FALSE;
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace zelva::platform
