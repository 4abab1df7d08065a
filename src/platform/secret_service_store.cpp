// Credential store over the freedesktop Secret Service (libsecret).
#include <libsecret/secret.h>

#include <string>

#include "platform/credential_store.h"

namespace zelva::platform {
namespace {

const SecretSchema* zelva_schema() {
  static const SecretSchema schema = {
      kCredentialService,
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string take_error(GError* error, const char* what) {
  std::string text = std::string("credential store: ") + what + ": " +
                     (error != nullptr && error->message != nullptr ? error->message : "unknown error");
  if (error != nullptr) g_error_free(error);
  return text;
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(const std::string& service,
                                         const std::string& account) override {
    GError* error = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (svc == nullptr) return fail(take_error(error, "Secret Service unavailable"));

    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    // Search without unlocking: a locked item must surface as an error, not as "no entry".
    GList* items = secret_service_search_sync(svc, zelva_schema(), attrs, SECRET_SEARCH_ALL,
                                              nullptr, &error);
    g_hash_table_unref(attrs);
    if (error != nullptr) {
      g_object_unref(svc);
      return fail(take_error(error, "search"));
    }

    Result<std::optional<std::string>> out = std::optional<std::string>{};
    for (GList* l = items; l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) {
        out = fail("credential store: the keyring holding '" + account + "' is locked");
        break;
      }
    }
    if (out.ok() && items != nullptr) {
      auto* item = static_cast<SecretItem*>(items->data);
      if (!secret_item_load_secret_sync(item, nullptr, &error)) {
        out = fail(take_error(error, "read secret"));
      } else if (SecretValue* value = secret_item_get_secret(item); value == nullptr) {
        out = fail("credential store: read secret: no value returned");
      } else {
        const gchar* text = secret_value_get_text(value);
        if (text == nullptr) {
          out = fail("credential store: read secret: value is not text");
        } else {
          out = std::optional<std::string>(std::string(text));
        }
        secret_value_unref(value);
      }
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(svc);
    return out;
  }

  Status set(const std::string& service, const std::string& account,
             const std::string& secret) override {
    GError* error = nullptr;
    const std::string label = service + " " + account;
    gboolean stored = secret_password_store_sync(
        zelva_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
        "service", service.c_str(), "account", account.c_str(), nullptr);
    if (!stored) return fail(take_error(error, "store secret"));
    return ok();
  }

  Result<bool> remove(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(zelva_schema(), nullptr, &error, "service",
                                                  service.c_str(), "account", account.c_str(),
                                                  nullptr);
    if (error != nullptr) return fail(take_error(error, "delete secret"));
    return removed != FALSE;
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace zelva::platform
