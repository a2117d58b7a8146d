/*
 * Keeps user accounts as records of the schema's model class in a SQLiteStore, with each password
 * stored as a salted, iterated digest. Registration and password reset digest the password under a
 * fresh random salt. Login queries the username field and accepts only a single match whose stored
 * text equals the digest recomputed from the password and the salt at the start of that text.
 * Password reset runs through loginWithUsername, so it goes ahead only when the existing password
 * verifies. Store failures reach the callback through failureTo as (false, the error's localized
 * description).
 */
#include "Datastore/Store/Authentication/SQLiteAuthenticationManager.h"

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Store/Authentication/Crypto.h"
#include "Datastore/Model/DbObject.h"
#include "Datastore/Elements/DbObjectElement.h"
#include "Datastore/Model/ModelClass.h"
#include "Datastore/Elements/PrimitiveElement.h"
#include "Datastore/Query/Query.h"
#include "Datastore/Store/SQLiteStore.h"
#include "platform/foundation/Strings.h"

using platform::Error;
using platform::Value;

namespace {

// verifiedUser takes this many leading characters of a stored password text as its salt and
// rejects any text that is not longer than this.
constexpr std::size_t kStoredSaltCharacters = 32;

// A null element becomes an empty Value, so callbacks always get a Value.
Value storedElementValue(const DataElementPtr& element) {
  return element ? Value(std::static_pointer_cast<platform::Object>(element)) : Value();
}

// Without an error the callback gets (false, empty).
Value storeErrorDescription(const std::optional<Error>& error) {
  return error ? Value(error->localizedDescription()) : Value();
}

// A store failure answered to the callback as (false, the error's description).
StoreFailureBlock failureTo(const AuthenticationCallback& callback) {
  // The store's second argument is dropped; only the error's description reaches the callback.
  return [callback](const std::optional<Error>& error, const std::string&) {
    callback(false, storeErrorDescription(error));
  };
}

// Looks up the records whose username field holds `username`.
void findUser(SQLiteStore& store, const std::string& schema, const std::string& username,
              const std::string& usernameField, StoreSuccessBlock onFound, const AuthenticationCallback& callback) {
  // An equality query on a single field: it can match zero, one or several records, and the
  // success block decides what to do with them.
  auto query = Query::create();
  query->fieldIsEqualTo(usernameField, Value(username));
  store.performQuery(query, schema, std::move(onFound), failureTo(callback));
}

// nullopt when no salt could be made; a nullopt from hashPassword is passed on the same way.
// Callers then answer (false, empty).
std::optional<std::string> newPasswordText(const std::string& password) {
  auto salt = Crypto::randomSalt();
  if (!salt) return std::nullopt;
  return Crypto::hashPassword(password, *salt, kPasswordHashIterations, kPasswordHashAlgorithm);
}

// The one user of a lookup whose stored digest matches the password, else nullptr.
DataElementPtr verifiedUser(const DataElementPtr& result, const std::string& password,
                            const std::string& passwordField) {
  auto users = result ? result->asArrayElement() : nullptr;
  // No match and duplicate usernames both fail here, because exactly one record must come back.
  if (!users || users->count() != 1) return nullptr;
  DataElementPtr user = users->valueAtIndex(0);
  auto object = user ? user->asObjectElement() : nullptr;
  if (!object) return nullptr;
  auto stored = object->valueForProperty(passwordField);
  auto primitive = stored ? stored->asPrimitiveElement() : nullptr;
  auto text = primitive ? primitive->valueAsString() : std::nullopt;
  // The text must be longer than the 32-unit salt, measured in UTF-16 units, before the first 32
  // units are cut off as the salt.
  if (!text || platform::utf16Length(*text) <= kStoredSaltCharacters) return nullptr;
  std::string salt = platform::substringWithRange(*text, platform::Range{0, kStoredSaltCharacters});
  auto digest = Crypto::hashPassword(password, salt, kPasswordHashIterations, kPasswordHashAlgorithm);
  // The recomputed digest is compared with the whole stored text, salt included, in constant time,
  // so the time taken does not depend on where the texts differ.
  if (!digest || !Crypto::constantTimeEquals(*digest, *text)) return nullptr;
  return user;
}

}  // namespace

SQLiteAuthenticationManager::SQLiteAuthenticationManager(std::shared_ptr<Store> store,
                                                         std::optional<std::string> schema)
    : AuthenticationManager(std::move(store), std::move(schema)) {}

// Null when the base store is not a SQLiteStore; each operation checks this first.
std::shared_ptr<SQLiteStore> SQLiteAuthenticationManager::sqliteStore() const {
  return std::dynamic_pointer_cast<SQLiteStore>(store());
}

void SQLiteAuthenticationManager::registerWithUsername(const std::string& username, const std::string& usernameField,
                                                       const std::string& password, const std::string& passwordField,
                                                       AuthenticationCallback callback) {
  auto store = sqliteStore();
  // When the store, callback or schema is missing, it returns without calling back.
  if (!store || !callback || !schema()) return;
  const ModelClass* cls = ModelClass::named(*schema());
  if (!cls) return;
  const ModelProperty* nameProperty = cls->findProperty(usernameField);
  const ModelProperty* passwordProperty = cls->findProperty(passwordField);
  std::shared_ptr<DbObject> user = cls->create();
  // When a field is not a property of the class, or the class creates no instance, it also returns
  // without calling back.
  if (!nameProperty || !passwordProperty || !user) return;
  auto stored = newPasswordText(password);
  // A failed digest is the one early exit here that calls back, with (false, empty).
  if (!stored) {
    callback(false, Value());
    return;
  }
  nameProperty->set(*user, Value(username));
  passwordProperty->set(*user, Value(*stored));
  store->createElement(
      DbObjectElement::create(user), *schema(),
      [callback](const DataElementPtr& element, const std::string&) { callback(true, storedElementValue(element)); },
      failureTo(callback));
}

void SQLiteAuthenticationManager::loginWithUsername(const std::string& username, const std::string& usernameField,
                                                    const std::string& password, const std::string& passwordField,
                                                    AuthenticationCallback callback) {
  auto store = sqliteStore();
  if (!store || !callback) return;
  // A missing schema is queried as the empty string.
  findUser(
      *store, schema().value_or(""), username, usernameField,
      [callback, password, passwordField](const DataElementPtr& result, const std::string&) {
        // A wrong password, no match and duplicate names all give (false, empty).
        if (auto user = verifiedUser(result, password, passwordField)) callback(true, storedElementValue(user));
        else callback(false, Value());
      },
      callback);
}

void SQLiteAuthenticationManager::logoutWithUsername(const std::string& username, const std::string& usernameField,
                                                     AuthenticationCallback callback) {
  auto store = sqliteStore();
  if (!store || !callback) return;
  findUser(
      *store, schema().value_or(""), username, usernameField,
      [callback](const DataElementPtr& result, const std::string&) { callback(true, storedElementValue(result)); },
      callback);
}

void SQLiteAuthenticationManager::resetPasswordWithUsername(
    const std::string& username, const std::string& usernameField, const std::optional<std::string>& existingPassword,
    const std::optional<std::string>& newPassword, const std::string& passwordField, AuthenticationCallback callback) {
  if (!callback) return;
  auto store = sqliteStore();
  // Unlike the other operations, a missing store calls back here, with (false, empty).
  if (!store) {
    callback(false, Value());
    return;
  }
  // The lambda holds self until the asynchronous login and update finish, because the update reads
  // the schema through it.
  auto self = sharedSelf<SQLiteAuthenticationManager>();
  // A missing existing password is tried as the empty string.
  loginWithUsername(
      username, usernameField, existingPassword.value_or(""), passwordField,
      [self, store, username, newPassword, passwordField, callback](bool loggedIn, const Value& object) {
        // A failed login, or a value that is not a DbObjectElement, ends with (false, empty).
        auto user = loggedIn ? object.asObject<DbObjectElement>() : nullptr;
        if (!user) {
          callback(false, Value());
          return;
        }
        auto stored = newPasswordText(newPassword.value_or(""));
        if (!stored) {
          callback(false, Value());
          return;
        }
        // The element is changed before the update is sent, so if the update fails the in-memory
        // element still holds the new digest.
        user->setValueForProperty(Value(*stored), passwordField);
        store->updateElement(
            user, Value(username), self->schema().value_or(""),
            [callback, user](const DataElementPtr&, const std::string&) { callback(true, storedElementValue(user)); },
            failureTo(callback));
      });
}

// Neither argument is used, and the callback is never called.
void SQLiteAuthenticationManager::reAuthenticateWithRefreshToken(const std::optional<std::string>&,
                                                                 AuthenticationCallback) {}
