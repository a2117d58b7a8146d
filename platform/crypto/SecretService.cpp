/*
 * Wraps synchronous libsecret calls for the keychain: one fixed schema with the string attributes
 * service, account and store, where service plus store select one keychain's items and account
 * narrows to one item. unreachableReason and loadAll each take their own service reference and
 * release it on return, while storeItem and clearItems use libsecret's password calls. Every
 * failure becomes a message string through take, which also clears the GError.
 */
#include "platform/crypto/SecretService.h"

#include <libsecret/secret.h>

#include <memory>

namespace platform::secret_service {

namespace {

const SecretSchema* schema() {
  // Built once and never freed, so the pointer stays valid for every call; the entry with a null
  // name ends the attribute list.
  static const SecretSchema* s = [] {
    auto* built = new SecretSchema{};
    built->name = "com.vantor.tollivance.Keychain";
    built->flags = SECRET_SCHEMA_NONE;
    built->attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    built->attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    built->attributes[2] = {"store", SECRET_SCHEMA_ATTRIBUTE_STRING};
    built->attributes[3] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return built;
  }();
  return s;
}

struct HashTableFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableFree>;

// The table refers to the strings; they must outlive it.
Attributes attributes(const std::string& service, const std::string& store, const std::string* account) {
  // No destroy functions are given, so the table owns neither keys nor values.
  Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("store"), const_cast<char*>(store.c_str()));
  if (account) g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account->c_str()));
  return table;
}

// Falls back to the given text when the error or its message is null, and clears the error either
// way.
std::string take(GError*& error, const char* fallback) {
  std::string message = error && error->message ? error->message : fallback;
  g_clear_error(&error);
  return message;
}

struct ServiceRef {
  SecretService* service = nullptr;
  ~ServiceRef() {
    if (service) g_object_unref(service);
  }
};

}  // namespace

std::optional<std::string> unreachableReason() {
  GError* error = nullptr;
  ServiceRef ref;
  // Opening a session succeeds only when a service answers on the session bus, which makes this
  // the probe.
  ref.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!ref.service) return take(error, "no Secret Service on the session bus");
  g_clear_error(&error);
  return std::nullopt;
}

bool loadAll(const std::string& service, const std::string& store, std::map<std::string, std::string>& items,
             std::string& error) {
  GError* e = nullptr;
  ServiceRef ref;
  ref.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
  if (!ref.service) {
    error = take(e, "no Secret Service on the session bus");
    return false;
  }
  Attributes attrs = attributes(service, store, nullptr);
  // Search all matches, asking to unlock locked ones and loading their values in the same call.
  // Failure is detected through e, because no match yields a null list too.
  GList* found = secret_service_search_sync(
      ref.service, schema(), attrs.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &e);
  if (e) {
    error = take(e, "the search failed");
    g_list_free_full(found, g_object_unref);
    return false;
  }
  bool ok = true;
  for (GList* l = found; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    GHashTable* itemAttributes = secret_item_get_attributes(item);
    const auto* account = static_cast<const char*>(g_hash_table_lookup(itemAttributes, "account"));
    SecretValue* value = secret_item_get_secret(item);
    // Items without an account attribute are skipped; one with an account but no secret makes the
    // call return false while the other items are still copied.
    if (account && value) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      // Assigned with its length, so values with embedded zero bytes survive.
      items[account].assign(bytes, length);
    } else if (account) {
      ok = false;  // locked or unreadable
      error = "an item could not be read";
    }
    if (value) secret_value_unref(value);
    g_hash_table_unref(itemAttributes);
  }
  g_list_free_full(found, g_object_unref);
  return ok;
}

bool storeItem(const std::string& service, const std::string& store, const std::string& account,
               const std::string& secret, std::string& error) {
  Attributes attrs = attributes(service, store, &account);
  // Stored as binary with its exact length; the local reference is dropped once the store call
  // returns.
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
  const std::string label = "Tollivance: " + account;
  GError* e = nullptr;
  gboolean ok = secret_password_storev_binary_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                   value, nullptr, &e);
  secret_value_unref(value);
  if (!ok) {
    error = take(e, "the item was not stored");
    return false;
  }
  return true;
}

bool clearItems(const std::string& service, const std::string& store, const std::string* account, std::string& error) {
  Attributes attrs = attributes(service, store, account);
  GError* e = nullptr;
  // Only a reported error counts as failure; matching no item is not one.
  secret_password_clearv_sync(schema(), attrs.get(), nullptr, &e);
  if (e) {
    error = take(e, "the items were not removed");
    return false;
  }
  return true;
}

}  // namespace platform::secret_service
