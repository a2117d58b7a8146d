/*
 * Keeps a to-many relation's members in an optional list guarded by a recursive mutex, where an
 * unset list (never loaded or set) is told apart from an empty one. Each mutator that adds members
 * first runs accepts or acceptsAll against the class named by objectClass_, and a refusal returns
 * before the lock is taken, changing nothing. refreshWithDb replaces the list with the related
 * rows whose columnName_ equals foreignIdentifier_ and marks the relation refreshed.
 * updateRecursiveWithDb saves each member and, only after such a refresh, deletes the owner's rows
 * whose identity is not among the members.
 */
#include "Datastore/Model/ForeignCollections.h"

#include <algorithm>

#include "Datastore/Model/DbObject.h"
#include "Datastore/Model/ModelClass.h"
#include "platform/dispatch/Thread.h"

using platform::Array;
using platform::Value;

namespace {

// Takes indexes already sorted; limit is the highest allowed index, inclusive. A count mismatch
// throws before the caller changes anything.
void checkIndexes(const std::vector<std::size_t>& indexes, std::size_t count, std::size_t limit) {
  if (indexes.size() != count) throw std::out_of_range("index count differs from object count");
  for (auto index : indexes) {
    if (index > limit) throw std::out_of_range("index beyond bounds");
  }
}

}  // namespace

ForeignCollections::~ForeignCollections() = default;

// Joins member descriptions as "(a, b)"; text.size() > 1 holds once anything follows the opening
// parenthesis. It works on the copy from objects(), so the lock is not held while members describe
// themselves.
std::string ForeignCollections::description() const {
  std::string text = "(";
  for (const auto& member : objects()) text += (text.size() > 1 ? ", " : "") + member->description();
  return text + ")";
}

// nullptr when no class is registered under objectClass_, which turns the class check in accepts
// off.
const ModelClass* ForeignCollections::relatedClass() const { return ModelClass::named(objectClass_); }

// A null class accepts anything, even a null object; otherwise the object must be non-null and of
// cls or a subclass.
bool ForeignCollections::isObjectKindOfClass(const Member& object, const ModelClass* cls) {
  if (!cls) return true;
  return object && object->modelClass().isSubclassOf(*cls);
}

bool ForeignCollections::isObjectsInArrayKindOfClass(const std::vector<Member>& objects, const ModelClass* cls) {
  if (!cls) return true;
  return std::all_of(objects.begin(), objects.end(), [&](const Member& o) { return isObjectKindOfClass(o, cls); });
}

// Null members are refused even when relatedClass() is null and the class check would pass.
bool ForeignCollections::accepts(const Member& member) const {
  return member && isObjectKindOfClass(member, relatedClass());
}

// True for an empty vector, so an empty batch passes and still creates the list in the mutators
// that emplace.
bool ForeignCollections::acceptsAll(const std::vector<Member>& members) const {
  return std::all_of(members.begin(), members.end(), [&](const Member& m) { return accepts(m); });
}

std::size_t ForeignCollections::count() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return objects_ ? objects_->size() : 0;
}

// Out-of-range reads return nullptr, unlike the index-taking mutators, which throw.
ForeignCollections::Member ForeignCollections::objectAtIndex(std::size_t index) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!objects_ || index >= objects_->size()) return nullptr;
  return (*objects_)[index];
}

// The first accepted add creates the list, so hasObjects() turns true.
void ForeignCollections::addObject(const Member& member) {
  if (!accepts(member)) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!objects_) objects_.emplace();
  objects_->push_back(member);
}

void ForeignCollections::addObjectsFromArray(const std::vector<Member>& members) {
  if (!acceptsAll(members)) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!objects_) objects_.emplace();
  objects_->insert(objects_->end(), members.begin(), members.end());
}

void ForeignCollections::insertObject(const Member& member, std::size_t index) {
  if (!accepts(member)) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!objects_) objects_.emplace();
  if (index > objects_->size()) throw std::out_of_range("index beyond bounds");
  objects_->insert(objects_->begin() + static_cast<std::ptrdiff_t>(index), member);
}

// The sorted indexes are positions in the final list, and the i-th smallest is paired with
// members[i], so members must already be in that order. Example: list [A,B], members [X,Y],
// indexes {3,0}: sorted {0,3}, limit 2+2-1 = 3; X goes to 0 giving [X,A,B], then Y goes to 3
// giving [X,A,B,Y].
void ForeignCollections::insertObjects(const std::vector<Member>& members, const std::vector<std::size_t>& indexes) {
  if (!acceptsAll(members)) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!objects_) objects_.emplace();
  std::vector<std::size_t> sorted = indexes;
  std::sort(sorted.begin(), sorted.end());
  checkIndexes(sorted, members.size(), objects_->size() + members.size() - 1);
  // Each member lands at its index in the final list, in ascending index order.
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // Rechecked against the current size, because an index can pass the final-size limit yet lie
    // beyond the list at its turn. Example: list [A], indexes {2,2} pass the limit of 2, but 2
    // exceeds size 1 at the first insert; anything inserted before a throw stays.
    if (sorted[i] > objects_->size()) throw std::out_of_range("index beyond bounds");
    objects_->insert(objects_->begin() + static_cast<std::ptrdiff_t>(sorted[i]), members[i]);
  }
}

void ForeignCollections::replaceObjectAtIndex(std::size_t index, const Member& member) {
  if (!accepts(member)) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!objects_ || index >= objects_->size()) throw std::out_of_range("index beyond bounds");
  (*objects_)[index] = member;
}

// As in insertObjects, sorted indexes pair with members in order; with a duplicate index the later
// member overwrites the earlier one. Empty indexes with empty members change nothing.
void ForeignCollections::replaceObjectsAtIndexes(const std::vector<std::size_t>& indexes,
                                                 const std::vector<Member>& members) {
  if (!acceptsAll(members)) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<std::size_t> sorted = indexes;
  std::sort(sorted.begin(), sorted.end());
  std::size_t size = objects_ ? objects_->size() : 0;
  // Needed because the limit below is 0 for an empty list, which checkIndexes would otherwise
  // accept for index 0.
  if (size == 0 && !sorted.empty()) throw std::out_of_range("index beyond bounds");
  checkIndexes(sorted, members.size(), size ? size - 1 : 0);
  for (std::size_t i = 0; i < sorted.size(); ++i) (*objects_)[sorted[i]] = members[i];
}

// Only the slice members[location, location+length) is class-checked and used, so members outside
// it may be of any class.
void ForeignCollections::replaceObjectsInRange(ListRange range, const std::vector<Member>& members,
                                               ListRange membersRange) {
  if (membersRange.location + membersRange.length > members.size()) throw std::out_of_range("range beyond bounds");
  std::vector<Member> part(members.begin() + static_cast<std::ptrdiff_t>(membersRange.location),
                           members.begin() + static_cast<std::ptrdiff_t>(membersRange.location + membersRange.length));
  if (!acceptsAll(part)) return;
  replaceObjectsInRange(range, part);
}

// Erases range.length items at range.location and inserts all members there; the counts need not
// match. Example: [A,B,C] with range {1,1} and members [X,Y] gives [A,X,Y,C]; range {3,0} appends.
void ForeignCollections::replaceObjectsInRange(ListRange range, const std::vector<Member>& members) {
  if (!acceptsAll(members)) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!objects_) objects_.emplace();
  if (range.location + range.length > objects_->size()) throw std::out_of_range("range beyond bounds");
  auto first = objects_->begin() + static_cast<std::ptrdiff_t>(range.location);
  objects_->erase(first, first + static_cast<std::ptrdiff_t>(range.length));
  objects_->insert(objects_->begin() + static_cast<std::ptrdiff_t>(range.location), members.begin(), members.end());
}

// Sets even an unset list, so hasObjects() turns true; setObjects differs by skipping the class
// check and allowing nullopt.
void ForeignCollections::setArray(const std::vector<Member>& members) {
  if (!acceptsAll(members)) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  objects_ = members;
}

// Leaves the list set but empty, so hasObjects() stays true.
void ForeignCollections::removeAllObjects() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (objects_) objects_->clear();
}

void ForeignCollections::removeLastObject() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (objects_ && !objects_->empty()) objects_->pop_back();
}

// Removes every member that isEqual reports equal, not just the same pointer; null entries are
// kept.
void ForeignCollections::removeObject(const Member& member) {
  if (!member) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!objects_) return;
  objects_->erase(
      std::remove_if(objects_->begin(), objects_->end(), [&](const Member& m) { return m && m->isEqual(*member); }),
      objects_->end());
}

void ForeignCollections::removeObjectAtIndex(std::size_t index) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!objects_ || index >= objects_->size()) throw std::out_of_range("index beyond bounds");
  objects_->erase(objects_->begin() + static_cast<std::ptrdiff_t>(index));
}

std::vector<ForeignCollections::Member> ForeignCollections::objects() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return objects_ ? *objects_ : std::vector<Member>{};
}

bool ForeignCollections::hasObjects() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return objects_.has_value();
}

void ForeignCollections::setObjects(std::optional<std::vector<Member>> objects) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  objects_ = std::move(objects);
}

// A fresh handled list serves this one load only.
void ForeignCollections::refresh() {
  HandledObjects handled;
  refreshWithExpandedObject(&handled);
}

void ForeignCollections::refreshWithExpandedObject(HandledObjects* handled) {
  // The lease holds the available database for the whole load.
  DbLease db(Db::availableDb());
  refreshWithDb(db.get().get(), handled);
}

// Returns without touching the list or isRefreshed_ when there is no db, owner identity or class
// name; an unregistered class name still empties the list and marks it refreshed. Example: table
// Item, column ownerId, order position ascending gives SELECT * FROM [Item] WHERE ownerId =
// :ownerId ORDER BY position ASC. Rows that are not DbObjects are dropped.
void ForeignCollections::refreshWithDb(Db* db, HandledObjects* handled) {
  if (!db || foreignIdentifier_.isNull() || objectClass_.empty()) return;
  const ModelClass* related = relatedClass();
  std::vector<Member> loaded;
  if (related) {
    std::string sql = "SELECT * FROM [" + related->tableName() + "] WHERE " + columnName_ + " = :" + columnName_;
    if (orderColumnName_) sql += " ORDER BY " + *orderColumnName_ + " " + (orderAscending_ ? "ASC" : "DESC");
    Array rows = DbObject::objectsWithQuery(sql, db, *related, Array{foreignIdentifier_}, handled);
    for (const auto& row : rows) {
      if (auto record = row.asObject<DbObject>()) loaded.push_back(record);
    }
  }
  // Members are weakened before they are published to the list under the lock.
  weakenReferencesToOwner(loaded);
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    objects_ = std::move(loaded);
  }
  // Set outside the lock; it is what allows the delete step in updateRecursiveWithDb.
  isRefreshed_ = true;
}

// A loaded member's to-one relation resolves to the owner through the handled list; held
// strongly it would form a cycle owner -> relation -> member -> owner that is never freed.
void ForeignCollections::weakenReferencesToOwner(const std::vector<Member>& members) const {
  // Nothing to weaken once the owner is gone. Only properties whose type text starts with '@' and
  // has at least three characters are looked at, and only those now holding this very owner object
  // are switched by setBackReference.
  auto owner = owner_.lock();
  if (!owner) return;
  for (const auto& member : members) {
    const auto properties = member->modelClass().sharedProperties();
    for (const auto& [name, type] : *properties) {
      const std::string* text = type.asString();
      if (!text || text->size() < 3 || (*text)[0] != '@') continue;
      if (member->valueForKey(name).asObject().get() == owner.get()) member->setBackReference(name, owner);
    }
  }
}

// Works on a snapshot of the members while holding the lock; cancellation is checked before each
// member, so a cancel leaves earlier members saved and skips the delete. Members already in
// handled are not saved again, which stops recursion through back references. Identity values are
// read after each save.
void ForeignCollections::updateRecursiveWithDb(Db& db, HandledObjects* handled) {
  const ModelClass* related = relatedClass();
  std::optional<std::string> identity = related ? related->identity() : std::nullopt;
  Array keptKeys;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const std::vector<Member> members = objects_ ? *objects_ : std::vector<Member>{};
    auto thread = platform::Thread::current();
    for (const auto& member : members) {
      if (thread && thread->isCancelled()) throw OperationCancelled();
      // Points each member at the owner, only when the member has that property.
      if (!foreignIdentifier_.isNull() && member->respondsTo(columnName_)) {
        member->setValueForKey(columnName_, foreignIdentifier_);
      }
      if (!handled || !handled->containsRecord(*member)) member->updateRecursiveWithDb(db, handled);
      if (identity) {
        Value key = member->valueForKey(*identity);
        if (!key.isNull()) keptKeys.push_back(key);
      }
    }
  }
  // Deletion runs only for a relation that was loaded, so the set of kept keys reflects rows that
  // were read from the table.
  if (foreignIdentifier_.isNull() || objectClass_.empty() || columnName_.empty() || !isRefreshed_ || !related) return;
  // The owner's rows that are no longer members go; every value is a bound parameter.
  const std::string table = related->tableName();
  Array arguments{foreignIdentifier_};
  std::string sql;
  // The key column is the identity property's annotated columnName, else its property name.
  // Example: owner 7 with kept keys 3 and 5 gives DELETE FROM Item WHERE ownerId = ? AND id NOT IN
  // (?,?) with arguments [7,3,5].
  if (identity) {
    std::string keyColumn = *identity;
    Value info = related->infoForProperty(*identity);
    if (const auto* column = info["columnName"].asString()) keyColumn = *column;
    std::string placeholders;
    for (const auto& key : keptKeys) {
      placeholders += placeholders.empty() ? "?" : ",?";
      arguments.push_back(key);
    }
    sql = "DELETE FROM " + table + " WHERE " + columnName_ + " = ? AND " + keyColumn + " NOT IN (" + placeholders + ")";
  } else {
    // With no identity, members cannot be matched to rows, so every row of this owner is deleted.
    sql = "DELETE FROM " + table + " WHERE " + columnName_ + " = ?";
  }
  db.execute(sql, arguments);
}
