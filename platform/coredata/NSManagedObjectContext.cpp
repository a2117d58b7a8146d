/*
 * Managed objects keep attribute values, to-one references and a position number per relationship;
 * a to-many list is worked out from the members' inverse to-one references (relatedIDs) and only
 * cached on the owner. A context registers objects by ID and tracks inserted, updated and deleted
 * lists; an unregistered ID is loaded from the parent context or, at the root, from the store
 * coordinator. Fetches merge what comes from above with this context's pending changes. Saving
 * either hands the changes to the parent or writes them through the coordinator, then posts a
 * notification. The mutex is recursive, and the *Locked helpers expect it to be held already.
 */
#include "platform/coredata/NSManagedObjectContext.h"

#include <algorithm>
#include <unordered_set>

namespace platform {

namespace {

Error contextError(long long code, const std::string& text) {
  return Error::withDescription(kCocoaErrorDomain, code, text);
}

template <typename T>
void eraseValue(std::vector<T>& v, const T& x) {
  v.erase(std::remove(v.begin(), v.end(), x), v.end());
}

}  // namespace

// ---- objects ----

Value NSManagedObject::valueForKey(const std::string& key) const {
  auto ctx = context_.lock();
  // The lock is taken only while the context still exists; without one, attributes can still be
  // read but every relationship answers a null value.
  std::unique_lock<std::recursive_mutex> lock;
  if (ctx) lock = std::unique_lock(ctx->mutex_);
  // Attributes are looked up before relationships, so a name that is both answers the attribute.
  if (auto a = entity_->attributeNamed(key)) return values_[a->index()];
  auto r = entity_->relationshipNamed(key);
  if (!r || !ctx) return Value();
  if (!r->isToMany()) {
    const auto& target = toOne_[r->index()];
    if (!target) return Value();
    auto o = ctx->objectWithIDLocked(target);
    return o ? Value(std::static_pointer_cast<Object>(o)) : Value();
  }
  Array out;
  // Members whose IDs no longer resolve to an object are left out of the array.
  for (const auto& id : ctx->relatedIDs(id_, *r))
    if (auto o = ctx->objectWithIDLocked(id)) out.push_back(Value(std::static_pointer_cast<Object>(o)));
  return Value(std::move(out));
}

bool NSManagedObject::setValueForKey(const Value& value, const std::string& key) {
  auto ctx = context_.lock();
  if (!ctx) return false;
  std::unique_lock lock(ctx->mutex_);
  if (auto a = entity_->attributeNamed(key)) {
    auto coerced = a->coerce(value);
    // A value the attribute cannot take is refused, and the old value stays.
    if (!coerced) return false;
    values_[a->index()] = std::move(*coerced);
    changedAttributes_[a->index()] = true;
    ctx->markUpdated(*this);
    return true;
  }
  auto r = entity_->relationshipNamed(key);
  if (!r) return false;
  if (!r->isToMany()) {
    if (value.isNull()) {
      ctx->setToOneLocked(*this, *r, nullptr);
      return true;
    }
    auto o = value.asObject<NSManagedObject>();
    // Only an object whose entity name equals the relationship's destination is accepted.
    if (!o || o->entity_->name() != r->destinationEntityName()) return false;
    ctx->setToOneLocked(*this, *r, o->id_);
    return true;
  }
  // A to-many relationship takes an array (or set) of objects and replaces its members.
  const std::vector<Value>* list = value.asArray();
  if (!list && value.asSet()) list = &value.asSet()->values();
  // A null value empties the relationship; any other kind of value is refused.
  if (!list && !value.isNull()) return false;
  std::vector<ManagedObjectPtr> members;
  if (list) {
    for (const auto& v : *list) {
      auto o = v.asObject<NSManagedObject>();
      // One wrong member refuses the whole value before anything has changed.
      if (!o || o->entity_->name() != r->destinationEntityName()) return false;
      members.push_back(o);
    }
  }
  // Membership lives on the members' inverse to-one reference, so every old member is cut loose
  // first and each new member then points back here. This needs the relationship to have an
  // inverse.
  for (const auto& old : ctx->relatedIDs(id_, *r)) {
    if (auto o = ctx->objectWithIDLocked(old)) ctx->setToOneLocked(*o, *r->inverseRelationship(), nullptr);
  }
  for (const auto& m : members) ctx->setToOneLocked(*m, *r->inverseRelationship(), id_);
  if (r->isOrdered()) {
    std::vector<ObjectIDPtr> order;
    for (const auto& m : members)
      if (std::find(order.begin(), order.end(), m->id_) == order.end()) order.push_back(m->id_);
    // Positions are renumbered 1..n in the given order, and a repeated member keeps its first
    // place: [A, B, A] gives A 1 and B 2.
    ctx->placeLocked(*this, *r, order);
  }
  return true;
}

std::shared_ptr<NSManagedObject> NSManagedObject::objectForKey(const std::string& toOne) const {
  return valueForKey(toOne).asObject<NSManagedObject>();
}

std::vector<std::shared_ptr<NSManagedObject>> NSManagedObject::objectsForKey(const std::string& toMany) const {
  std::vector<std::shared_ptr<NSManagedObject>> out;
  Value v = valueForKey(toMany);
  if (const Array* a = v.asArray())
    for (const auto& e : *a)
      if (auto o = e.asObject<NSManagedObject>()) out.push_back(o);
  return out;
}

bool NSManagedObject::setObjectForKey(const std::shared_ptr<NSManagedObject>& object, const std::string& toOne) {
  return setValueForKey(object ? Value(std::static_pointer_cast<Object>(object)) : Value(), toOne);
}

bool NSManagedObject::addObjectForKey(const std::shared_ptr<NSManagedObject>& object, const std::string& toMany) {
  auto ctx = context_.lock();
  auto r = entity_->relationshipNamed(toMany);
  if (!ctx || !r || !r->isToMany() || !object || object->entity_->name() != r->destinationEntityName()) return false;
  // Setting the inverse reference is the whole of adding; for a relationship that keeps positions,
  // setToOneLocked puts the object at the end.
  std::unique_lock lock(ctx->mutex_);
  ctx->setToOneLocked(*object, *r->inverseRelationship(), id_);
  return true;
}

bool NSManagedObject::removeObjectForKey(const std::shared_ptr<NSManagedObject>& object, const std::string& toMany) {
  auto ctx = context_.lock();
  auto r = entity_->relationshipNamed(toMany);
  if (!ctx || !r || !r->isToMany() || !object) return false;
  std::unique_lock lock(ctx->mutex_);
  // Removing an object that points at another owner, or at none, changes nothing and still answers
  // true.
  if (object->toOne_[r->inverseRelationship()->index()] == id_)
    ctx->setToOneLocked(*object, *r->inverseRelationship(), nullptr);
  return true;
}

bool NSManagedObject::insertObjectForKey(const std::shared_ptr<NSManagedObject>& object, std::size_t index,
                                         const std::string& toMany) {
  auto ctx = context_.lock();
  auto r = entity_->relationshipNamed(toMany);
  if (!ctx || !r || !r->isOrdered() || !object || object->entity_->name() != r->destinationEntityName()) return false;
  std::unique_lock lock(ctx->mutex_);
  // The index counts places after the object has been taken out: with [A, B, C], inserting B at 0
  // gives [B, A, C]; the list without B has two members, so index 2 appends and index 3 is refused
  // before anything changes.
  auto members = ctx->relatedIDs(id_, *r);
  eraseValue(members, object->id_);
  if (index > members.size()) return false;
  ctx->setToOneLocked(*object, *r->inverseRelationship(), id_);
  members.insert(members.begin() + static_cast<std::ptrdiff_t>(index), object->id_);
  ctx->placeLocked(*this, *r, members);
  return true;
}

bool NSManagedObject::moveObjectForKey(std::size_t from, std::size_t to, const std::string& toMany) {
  auto ctx = context_.lock();
  auto r = entity_->relationshipNamed(toMany);
  if (!ctx || !r || !r->isOrdered()) return false;
  std::unique_lock lock(ctx->mutex_);
  auto members = ctx->relatedIDs(id_, *r);
  if (from >= members.size() || to >= members.size()) return false;
  if (from == to) return true;
  ObjectIDPtr moved = members[from];
  // The object is taken out before it is put back, so moving from 0 to 2 in [A, B, C] gives [B, C,
  // A].
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(from));
  members.insert(members.begin() + static_cast<std::ptrdiff_t>(to), moved);
  ctx->placeLocked(*this, *r, members);
  return true;
}

bool NSManagedObject::isInserted() const { return inserted_; }
bool NSManagedObject::isUpdated() const { return updated_; }
bool NSManagedObject::isDeleted() const { return deleted_; }
// Only this object's flags; changes to its cached to-many lists are not counted.
bool NSManagedObject::hasChanges() const { return inserted_ || updated_ || deleted_; }

Dictionary NSManagedObject::changedValues() const {
  Dictionary d;
  for (const auto& a : entity_->attributes())
    if (changedAttributes_[a->index()]) d.set(a->name(), values_[a->index()]);
  // To-many relationships are never reported here, only changed to-one references.
  for (const auto& r : entity_->relationships())
    if (!r->isToMany() && changedRelationships_[r->index()])
      d.set(r->name(), toOne_[r->index()] ? Value(std::static_pointer_cast<Object>(toOne_[r->index()])) : Value());
  return d;
}

std::string NSManagedObject::description() const { return "<" + className() + ": " + id_->URIRepresentation() + ">"; }

// ---- context ----

std::shared_ptr<NSManagedObjectContext> NSManagedObjectContext::create(ManagedObjectContextConcurrencyType type) {
  return std::make_shared<NSManagedObjectContext>(type);
}

NSManagedObjectContext::NSManagedObjectContext(ManagedObjectContextConcurrencyType type)
    : type_(type),
      queue_(type == ManagedObjectContextConcurrencyType::MainQueue ? DispatchQueue::main()
                                                                    : DispatchQueue("NSManagedObjectContext")) {}

// A context that goes away stops observing, so its registrations do not pile up in the centre.
NSManagedObjectContext::~NSManagedObjectContext() { NotificationCenter::defaultCenter().removeObserver(this); }

std::shared_ptr<NSPersistentStoreCoordinator> NSManagedObjectContext::persistentStoreCoordinator() const {
  Lock lock(mutex_);
  // The coordinator comes from the nearest context up the parent chain that has one.
  return coordinator_ ? coordinator_ : (parent_ ? parent_->persistentStoreCoordinator() : nullptr);
}

void NSManagedObjectContext::setPersistentStoreCoordinator(std::shared_ptr<NSPersistentStoreCoordinator> c) {
  Lock lock(mutex_);
  coordinator_ = std::move(c);
  // A coordinator and a parent exclude each other: setting one clears the other.
  if (coordinator_) parent_.reset();
}

std::shared_ptr<NSManagedObjectContext> NSManagedObjectContext::parentContext() const {
  Lock lock(mutex_);
  return parent_;
}

void NSManagedObjectContext::setParentContext(std::shared_ptr<NSManagedObjectContext> parent) {
  Lock lock(mutex_);
  // Walks up the new parent's chain; if it reaches this context, the call changes nothing. With A
  // the parent of B, giving A the parent B is ignored.
  for (auto p = parent; p; p = p->parentContext())
    if (p.get() == this) return;  // a context cannot be its own ancestor
  parent_ = std::move(parent);
  if (parent_) coordinator_.reset();
}

std::shared_ptr<NSPersistentStoreCoordinator> NSManagedObjectContext::rootCoordinator() const {
  return persistentStoreCoordinator();
}

std::shared_ptr<const NSEntityDescription> NSManagedObjectContext::entityNamed(const std::string& name) const {
  auto c = rootCoordinator();
  return c ? c->managedObjectModel()->entityNamed(name) : nullptr;
}

void NSManagedObjectContext::performBlock(std::function<void()> block) {
  auto self = std::static_pointer_cast<NSManagedObjectContext>(shared_from_this());
  // The captured pointer keeps the context alive until the block has run.
  queue_.async([self, block = std::move(block)] { block(); });
}

void NSManagedObjectContext::performBlockAndWait(const std::function<void()>& block) { queue_.sync(block); }

Value NSManagedObjectContext::userInfoValue(const std::string& key) const {
  Lock lock(mutex_);
  return userInfo_.get(key);
}

void NSManagedObjectContext::setUserInfoValue(const std::string& key, Value value) {
  Lock lock(mutex_);
  // A null value removes the key.
  if (value.isNull()) userInfo_.remove(key);
  else userInfo_.set(key, std::move(value));
}

MergePolicy NSManagedObjectContext::mergePolicy() const {
  Lock lock(mutex_);
  return mergePolicy_;
}

void NSManagedObjectContext::setMergePolicy(MergePolicy policy) {
  Lock lock(mutex_);
  mergePolicy_ = policy;
}

ManagedObjectPtr NSManagedObjectContext::makeObject(const std::shared_ptr<const NSEntityDescription>& entity,
                                                    const ObjectIDPtr& id) {
  // Per-relationship arrays are sized from the entity: position 0 means no place, and every
  // to-many cache starts unloaded. The object is registered under the address of its ID, and the
  // caller holds the lock.
  auto o = std::make_shared<NSManagedObject>();
  o->context_ = std::static_pointer_cast<NSManagedObjectContext>(shared_from_this());
  o->entity_ = entity;
  o->id_ = id;
  o->values_.resize(entity->attributes().size());
  o->toOne_.resize(entity->relationships().size());
  o->positions_.assign(entity->relationships().size(), 0);
  o->toMany_.resize(entity->relationships().size());
  o->changedAttributes_.assign(entity->attributes().size(), false);
  o->changedRelationships_.assign(entity->relationships().size(), false);
  registered_[id.get()] = o;
  return o;
}

ManagedObjectPtr NSManagedObjectContext::insertNewObjectForEntityForName(const std::string& entityName) {
  auto entity = entityNamed(entityName);
  auto coordinator = rootCoordinator();
  // Without the entity or a coordinator nothing is made and null is returned.
  if (!entity || !coordinator) return nullptr;
  Lock lock(mutex_);
  // The new object gets a temporary ID from the coordinator, starts with each attribute's default
  // and sits in the inserted list, so later edits never move it into the updated list.
  auto o = makeObject(entity, coordinator->newTemporaryID(entity));
  for (const auto& a : entity->attributes()) o->values_[a->index()] = a->defaultValue();
  o->inserted_ = true;
  inserted_.push_back(o);
  return o;
}

void NSManagedObjectContext::markUpdated(NSManagedObject& o) {
  // An object is in at most one of the three lists, and repeated calls add nothing.
  if (o.inserted_ || o.updated_ || o.deleted_) return;
  o.updated_ = true;
  auto it = registered_.find(o.id_.get());
  if (it != registered_.end()) updated_.push_back(it->second);
}

void NSManagedObjectContext::setToOneLocked(NSManagedObject& o, const NSRelationshipDescription& rel,
                                            const ObjectIDPtr& target) {
  ObjectIDPtr old = o.toOne_[rel.index()];
  // Pointing at the same target again sets no flags at all.
  if (old == target) return;
  if (rel.keepsPositionInInverse()) {
    // A new member goes to the end of its owner's list.
    std::int64_t position = 0;
    // A new member's number is one more than that of the last member in the owner's list: after a
    // last member at 5 it gets 6, in an empty list 1, and a cleared reference gets 0.
    if (target) {
      // The owner's loaded list as it is (appending many must not copy it each time).
      const std::size_t list = rel.inverseRelationship()->index();
      std::vector<ObjectIDPtr> computed;
      const std::vector<ObjectIDPtr>* members = &computed;
      auto owner = objectRegisteredForID(target);
      // Uses the owner's cached list when loaded, otherwise asks relatedIDs.
      if (owner && owner->toMany_[list]) members = &*owner->toMany_[list];
      else computed = relatedIDs(target, *rel.inverseRelationship());
      auto last = members->empty() ? nullptr : objectWithIDLocked(members->back());
      position = (last ? last->positions_[rel.index()] : 0) + 1;
    }
    o.positions_[rel.index()] = position;
  }
  o.toOne_[rel.index()] = target;
  o.changedRelationships_[rel.index()] = true;
  markUpdated(o);
  const NSRelationshipDescription* inverse = rel.inverseRelationship();
  if (!inverse) return;
  // Owners' cached lists are edited in place only when loaded; unloaded ones are worked out again
  // later. Only registered owners are touched, and each is marked updated.
  if (inverse->isToMany()) {
    if (old)
      if (auto owner = objectRegisteredForID(old)) {
        if (owner->toMany_[inverse->index()]) eraseValue(*owner->toMany_[inverse->index()], o.id_);
        markUpdated(*owner);
      }
    if (target)
      if (auto owner = objectRegisteredForID(target)) {
        auto& list = owner->toMany_[inverse->index()];
        if (list && std::find(list->begin(), list->end(), o.id_) == list->end()) list->push_back(o.id_);
        markUpdated(*owner);
      }
    return;
  }
  // One-to-one: both sides keep the reference.
  if (old)
    if (auto partner = objectWithIDLocked(old))
      if (partner->toOne_[inverse->index()] == o.id_) {
        partner->toOne_[inverse->index()] = nullptr;
        partner->changedRelationships_[inverse->index()] = true;
        markUpdated(*partner);
      }
  if (target)
    if (auto partner = objectWithIDLocked(target)) {
      ObjectIDPtr previous = partner->toOne_[inverse->index()];
      // The new partner's previous partner loses its reference, so pairs stay one to one: with A
      // and B paired, setting C to B clears A, and B then points at C.
      if (previous && previous != o.id_)
        if (auto other = objectWithIDLocked(previous)) {
          other->toOne_[rel.index()] = nullptr;
          other->changedRelationships_[rel.index()] = true;
          markUpdated(*other);
        }
      partner->toOne_[inverse->index()] = o.id_;
      partner->changedRelationships_[inverse->index()] = true;
      markUpdated(*partner);
    }
}

void NSManagedObjectContext::placeLocked(NSManagedObject& owner, const NSRelationshipDescription& toMany,
                                         const std::vector<ObjectIDPtr>& members) {
  // Members get 1..n in list order and only those whose number changes are flagged: with A 1, B 2,
  // C 3 and the list [C, A, B], all three change. The owner's cache then becomes exactly this
  // list.
  const std::size_t inv = toMany.inverseRelationship()->index();
  std::int64_t position = 0;
  for (const auto& id : members) {
    ++position;
    auto m = objectWithIDLocked(id);
    if (!m || m->positions_[inv] == position) continue;
    m->positions_[inv] = position;
    m->changedRelationships_[inv] = true;
    markUpdated(*m);
  }
  markUpdated(owner);
  owner.toMany_[toMany.index()] = members;
}

void NSManagedObjectContext::deleteObject(const ManagedObjectPtr& object) {
  if (!object) return;
  Lock lock(mutex_);
  // Objects of another context are ignored.
  if (object->context_.lock().get() != this) return;
  deleteLocked(object);
}

void NSManagedObjectContext::deleteLocked(const ManagedObjectPtr& o) {
  // The deleted flag is set first, so cascades that lead back to this object stop here.
  if (o->deleted_) return;
  o->deleted_ = true;
  // Relationships first, so that both sides agree before the object goes.
  for (const auto& r : o->entity_->relationships()) {
    // NoAction leaves related objects alone, Cascade deletes them in turn, and any other rule
    // removes this object from their inverse side.
    if (r->deleteRule() == DeleteRule::NoAction) continue;
    std::vector<ManagedObjectPtr> related;
    if (r->isToMany()) {
      for (const auto& id : relatedIDs(o->id_, *r))
        if (auto m = objectWithIDLocked(id)) related.push_back(m);
    } else if (o->toOne_[r->index()]) {
      if (auto m = objectWithIDLocked(o->toOne_[r->index()])) related.push_back(m);
    }
    for (const auto& m : related) {
      if (r->deleteRule() == DeleteRule::Cascade) {
        deleteLocked(m);
      } else if (!r->inverseRelationship()->isToMany()) {
        if (m->toOne_[r->inverseRelationship()->index()] == o->id_) {
          m->toOne_[r->inverseRelationship()->index()] = nullptr;
          m->positions_[r->inverseRelationship()->index()] = 0;
          m->changedRelationships_[r->inverseRelationship()->index()] = true;
          markUpdated(*m);
        }
      } else if (auto& list = m->toMany_[r->inverseRelationship()->index()]) {
        eraseValue(*list, o->id_);
      }
    }
  }
  if (o->inserted_) {
    // Never saved: it simply goes away.
    eraseValue(inserted_, o);
    o->inserted_ = false;
    unregister(o->id_);
    // Every cached list is dropped, since lists anywhere may still hold this object.
    forgetLoadedToMany();
    return;
  }
  // A saved object leaves the updated list and waits in deleted_ for the next save.
  if (o->updated_) eraseValue(updated_, o);
  o->updated_ = false;
  deleted_.push_back(o);
  forgetLoadedToMany();
}

bool NSManagedObjectContext::hasChanges() const {
  Lock lock(mutex_);
  return !inserted_.empty() || !updated_.empty() || !deleted_.empty();
}

// Copies, so callers may keep them while the context changes.
std::vector<ManagedObjectPtr> NSManagedObjectContext::insertedObjects() const {
  Lock lock(mutex_);
  return inserted_;
}
std::vector<ManagedObjectPtr> NSManagedObjectContext::updatedObjects() const {
  Lock lock(mutex_);
  return updated_;
}
std::vector<ManagedObjectPtr> NSManagedObjectContext::deletedObjects() const {
  Lock lock(mutex_);
  return deleted_;
}
std::vector<ManagedObjectPtr> NSManagedObjectContext::registeredObjects() const {
  Lock lock(mutex_);
  std::vector<ManagedObjectPtr> out;
  out.reserve(registered_.size());
  for (const auto& [id, o] : registered_) out.push_back(o);
  return out;
}

ManagedObjectPtr NSManagedObjectContext::objectRegisteredForID(const ObjectIDPtr& id) const {
  // Unlike objectWithID, this never loads an object that is not registered.
  if (!id) return nullptr;
  Lock lock(mutex_);
  auto it = registered_.find(id.get());
  return it == registered_.end() ? nullptr : it->second;
}

void NSManagedObjectContext::unregister(const ObjectIDPtr& id) { registered_.erase(id.get()); }

std::optional<NSManagedObjectContext::Snapshot> NSManagedObjectContext::snapshotFromAbove(const ObjectIDPtr& id) {
  // A parent answers with its own view, unsaved changes included; at the root the store row is
  // read, and a temporary ID has no row.
  if (parent_) return parent_->snapshotFor(id);
  if (!coordinator_ || id->isTemporaryID()) return std::nullopt;
  auto row = coordinator_->loadRow(*id->entity(), id->primaryKey());
  if (!row) return std::nullopt;
  Snapshot s;
  s.values = std::move(row->attributes);
  s.version = row->version;
  s.positions = std::move(row->position);
  s.toOne.resize(row->toOne.size());
  // The store's to-one keys become IDs of the destination entity.
  for (const auto& r : id->entity()->relationships())
    if (!r->isToMany() && row->toOne[r->index()])
      s.toOne[r->index()] = coordinator_->objectIDFor(
          coordinator_->managedObjectModel()->entityNamed(r->destinationEntityName()), row->toOne[r->index()]);
  return s;
}

std::optional<NSManagedObjectContext::Snapshot> NSManagedObjectContext::snapshotFor(const ObjectIDPtr& id) {
  Lock lock(mutex_);
  auto o = objectWithIDLocked(id);
  // An object deleted in the parent gives no snapshot.
  if (!o || o->deleted_) return std::nullopt;
  return Snapshot{o->values_, o->toOne_, o->positions_, o->version_};
}

void NSManagedObjectContext::applySnapshot(NSManagedObject& o, const Snapshot& s, bool keepChanges) {
  // With keepChanges, attributes and to-one references changed here keep their local values; a
  // position always follows its to-one reference. The version is always taken.
  for (std::size_t i = 0; i < o.values_.size() && i < s.values.size(); ++i)
    if (!keepChanges || !o.changedAttributes_[i]) o.values_[i] = s.values[i];
  for (std::size_t i = 0; i < o.toOne_.size() && i < s.toOne.size(); ++i)
    if (!keepChanges || !o.changedRelationships_[i]) {
      o.toOne_[i] = s.toOne[i];
      o.positions_[i] = i < s.positions.size() ? s.positions[i] : 0;
    }
  o.version_ = s.version;
}

ManagedObjectPtr NSManagedObjectContext::objectWithIDLocked(const ObjectIDPtr& id) {
  if (!id) return nullptr;
  auto it = registered_.find(id.get());
  // A registered object wins; otherwise one is built from above and registered, and null comes
  // back when nothing is found.
  if (it != registered_.end()) return it->second;
  auto snapshot = snapshotFromAbove(id);
  if (!snapshot) return nullptr;
  auto o = makeObject(id->entity(), id);
  applySnapshot(*o, *snapshot, false);
  return o;
}

ManagedObjectPtr NSManagedObjectContext::objectWithID(const ObjectIDPtr& id) {
  Lock lock(mutex_);
  return objectWithIDLocked(id);
}

ManagedObjectPtr NSManagedObjectContext::existingObjectWithID(const ObjectIDPtr& id, Error* error) {
  auto o = objectWithID(id);
  // An object marked deleted counts as missing, with the same error.
  if ((!o || o->isDeleted()) && error)
    *error = contextError(kManagedObjectReferentialIntegrityError,
                          "No object for " + (id ? id->URIRepresentation() : std::string("(nil)")));
  return o && !o->isDeleted() ? o : nullptr;
}

bool NSManagedObjectContext::obtainPermanentIDsForObjects(const std::vector<ManagedObjectPtr>& objects, Error* error) {
  auto coordinator = rootCoordinator();
  if (!coordinator) {
    if (error) *error = contextError(kPersistentStoreOperationError, "The context has no store coordinator");
    return false;
  }
  std::vector<ObjectIDPtr> ids;
  // Only temporary IDs are sent; null objects are skipped.
  for (const auto& o : objects)
    if (o && o->objectID()->isTemporaryID()) ids.push_back(o->objectID());
  return coordinator->obtainPermanentIDs(ids, error);
}

// ---- related objects ----

std::vector<ObjectIDPtr> NSManagedObjectContext::relatedIDs(const ObjectIDPtr& owner,
                                                            const NSRelationshipDescription& toMany) {
  Lock lock(mutex_);
  // A loaded cache on a registered owner answers directly.
  if (auto o = objectRegisteredForID(owner))
    if (o->toMany_[toMany.index()]) return *o->toMany_[toMany.index()];
  std::vector<ObjectIDPtr> ids;
  // The base list comes from the parent or, at the root, from the store; a temporary owner has no
  // stored members.
  if (parent_) {
    ids = parent_->relatedIDs(owner, toMany);
  } else if (coordinator_ && !owner->isTemporaryID()) {
    auto dest = coordinator_->managedObjectModel()->entityNamed(toMany.destinationEntityName());
    for (auto pk : coordinator_->relatedKeys(toMany, owner->primaryKey()))
      ids.push_back(coordinator_->objectIDFor(dest, pk));
  }
  // This context's own changes of the inverse reference.
  const std::size_t inv = toMany.inverseRelationship()->index();
  std::unordered_set<const NSManagedObjectID*> present;
  for (const auto& id : ids) present.insert(id.get());
  // This context's own objects then correct the base list: one now pointing at the owner is added,
  // one pointing elsewhere or deleted is removed. From the store's [A, B], with B moved elsewhere
  // and an inserted C pointing here, the list becomes [A, C].
  auto consider = [&](const ManagedObjectPtr& m) {
    if (m->entity_->name() != toMany.destinationEntityName()) return;
    bool points = !m->deleted_ && m->toOne_[inv] == owner;
    if (points && !present.count(m->id_.get())) {
      ids.push_back(m->id_);
      present.insert(m->id_.get());
    } else if (!points && present.count(m->id_.get())) {
      eraseValue(ids, m->id_);
      present.erase(m->id_.get());
    }
  };
  for (const auto& m : inserted_) consider(m);
  for (const auto& m : updated_) consider(m);
  for (const auto& m : deleted_) consider(m);
  if (toMany.isOrdered()) {
    // By position as this context sees it; ties keep the order from above (the store's is by key).
    std::vector<std::pair<std::int64_t, ObjectIDPtr>> keyed;
    keyed.reserve(ids.size());
    for (auto& id : ids) {
      auto m = objectWithIDLocked(id);
      // Members that do not resolve sort as position 0, ahead of numbered ones.
      keyed.emplace_back(m ? m->positions_[inv] : 0, std::move(id));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i) ids[i] = std::move(keyed[i].second);
  }
  // The result is cached on a registered owner until forgetLoadedToMany runs.
  if (auto o = objectRegisteredForID(owner)) o->toMany_[toMany.index()] = ids;
  return ids;
}

void NSManagedObjectContext::forgetLoadedToMany() {
  for (auto& [id, o] : registered_)
    for (auto& list : o->toMany_) list.reset();
}

// ---- fetching ----

bool NSManagedObjectContext::ownPendingFor(const NSEntityDescription& entity) const {
  // Looks only at this context's own lists and compares entities by name.
  auto touches = [&](const std::vector<ManagedObjectPtr>& list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const ManagedObjectPtr& o) { return o->entity_->name() == entity.name(); });
  };
  return touches(inserted_) || touches(updated_) || touches(deleted_);
}

bool NSManagedObjectContext::hasPendingChangesFor(const NSEntityDescription& entity) const {
  Lock lock(mutex_);
  if (ownPendingFor(entity)) return true;
  // Walks the whole parent chain.
  return parent_ ? parent_->hasPendingChangesFor(entity) : false;
}

void NSManagedObjectContext::sortObjects(std::vector<ManagedObjectPtr>& objects,
                                         const std::vector<NSSortDescriptor>& sorts) const {
  auto key = [](const ManagedObjectPtr& o) {
    return o->id_->isTemporaryID() ? std::numeric_limits<std::int64_t>::max() : o->id_->primaryKey();
  };
  std::stable_sort(objects.begin(), objects.end(), [&](const ManagedObjectPtr& a, const ManagedObjectPtr& b) {
    for (const auto& d : sorts) {
      Value x = valueForKeyPath(Value(std::static_pointer_cast<Object>(a)), d.key);
      Value y = valueForKeyPath(Value(std::static_pointer_cast<Object>(b)), d.key);
      int c;
      // Null sorts before any value for an ascending key and after it for a descending one; values
      // that cannot be compared count as equal. For A null and B 3, ascending gives A, B.
      if (x.isNull() || y.isNull()) c = x.isNull() == y.isNull() ? 0 : (x.isNull() ? -1 : 1);
      else c = NSPredicate::compareValues(x, y).value_or(0);
      if (c != 0) return d.ascending ? c < 0 : c > 0;
    }
    // Ties go by primary key, with temporary IDs last.
    return key(a) < key(b);
  });
}

std::optional<std::vector<ObjectIDPtr>> NSManagedObjectContext::fetchIDs(const NSFetchRequest& request, bool applyLimit,
                                                                         Error* error) {
  Lock lock(mutex_);
  auto entity = entityNamed(request.entityName());
  if (!entity) {
    if (error) *error = contextError(kPersistentStoreOperationError, "No entity named " + request.entityName());
    return std::nullopt;
  }
  bool own = ownPendingFor(*entity);
  std::vector<ObjectIDPtr> base;
  if (parent_) {
    // The offset and limit are passed up only when this context has nothing pending for the
    // entity, since its changes may alter which rows fall in the window; otherwise they are
    // applied here after merging.
    auto ids = parent_->fetchIDs(request, applyLimit && !own, error);
    if (!ids) return std::nullopt;
    base = std::move(*ids);
  } else if (coordinator_) {
    std::vector<StoreRow> rows;
    if (!coordinator_->fetchRows(request, applyLimit && !own, rows, error)) return std::nullopt;
    base.reserve(rows.size());
    auto model = coordinator_->managedObjectModel();
    for (auto& row : rows) {
      auto id = coordinator_->objectIDFor(entity, row.pk);
      // Only unregistered IDs get objects built from the row, so registered objects keep their
      // in-memory values; positions are copied only when the row has one per relationship.
      if (!registered_.count(id.get())) {
        auto o = makeObject(entity, id);
        o->values_ = std::move(row.attributes);
        o->version_ = row.version;
        if (row.position.size() == o->positions_.size()) o->positions_ = std::move(row.position);
        for (const auto& r : entity->relationships())
          if (!r->isToMany() && row.toOne[r->index()])
            o->toOne_[r->index()] =
                coordinator_->objectIDFor(model->entityNamed(r->destinationEntityName()), row.toOne[r->index()]);
      }
      base.push_back(std::move(id));
    }
  } else {
    if (error) *error = contextError(kPersistentStoreOperationError, "The context has no store coordinator");
    return std::nullopt;
  }
  // With nothing pending here, the list from above is returned as it came.
  if (!own) return base;
  auto matches = [&](const ManagedObjectPtr& o) {
    return !request.predicate() || request.predicate()->evaluateWithObject(Value(std::static_pointer_cast<Object>(o)));
  };
  std::vector<ManagedObjectPtr> result;
  std::unordered_set<const NSManagedObjectID*> seen;
  for (const auto& id : base) {
    auto o = objectWithIDLocked(id);
    if (!o || o->deleted_) continue;
    // Objects from above are dropped when deleted, and changed ones are checked against the
    // predicate again; unchanged ones are kept as given.
    if ((o->inserted_ || o->updated_) && !matches(o)) continue;
    if (seen.insert(id.get()).second) result.push_back(o);
  }
  // Own inserted and updated objects that match are added if not yet present.
  for (const auto* list : {&inserted_, &updated_})
    for (const auto& o : *list)
      if (o->entity_->name() == entity->name() && !o->deleted_ && !seen.count(o->id_.get()) && matches(o)) {
        seen.insert(o->id_.get());
        result.push_back(o);
      }
  sortObjects(result, request.sortDescriptors());
  std::vector<ObjectIDPtr> ids;
  // The offset is clamped to the results: with 10 results, offset 8 and limit 5 give 8 and 9, and
  // offset 12 gives nothing. A limit of 0 means no limit.
  std::size_t start = applyLimit ? std::min(request.fetchOffset(), result.size()) : 0;
  std::size_t end = result.size();
  if (applyLimit && request.fetchLimit()) end = std::min(end, start + request.fetchLimit());
  for (std::size_t i = start; i < end; ++i) ids.push_back(result[i]->id_);
  return ids;
}

std::optional<Array> NSManagedObjectContext::executeFetchRequest(const NSFetchRequest& request, Error* error) {
  if (request.resultType() == FetchRequestResultType::Dictionary) {
    auto coordinator = rootCoordinator();
    if (!coordinator) {
      if (error) *error = contextError(kPersistentStoreOperationError, "The context has no store coordinator");
      return std::nullopt;
    }
    // Dictionary results come straight from the coordinator, so unsaved changes anywhere in the
    // chain are not in them.
    return coordinator->fetchDictionaries(request, error);
  }
  if (request.resultType() == FetchRequestResultType::Count) {
    auto n = countForFetchRequest(request, error);
    if (!n) return std::nullopt;
    // A count result is an array holding the single number.
    return Array{Value(static_cast<unsigned long long>(*n))};
  }
  Lock lock(mutex_);
  auto ids = fetchIDs(request, true, error);
  if (!ids) return std::nullopt;
  Array out;
  out.reserve(ids->size());
  for (const auto& id : *ids) {
    if (request.resultType() == FetchRequestResultType::ManagedObjectID) {
      // IDs are answered without loading objects; in the object case, IDs that no longer resolve
      // are left out.
      out.push_back(Value(std::static_pointer_cast<Object>(id)));
    } else if (auto o = objectWithIDLocked(id)) {
      out.push_back(Value(std::static_pointer_cast<Object>(o)));
    }
  }
  return out;
}

std::optional<std::vector<ManagedObjectPtr>> NSManagedObjectContext::fetchObjects(const NSFetchRequest& request,
                                                                                  Error* error) {
  Lock lock(mutex_);
  auto ids = fetchIDs(request, true, error);
  if (!ids) return std::nullopt;
  std::vector<ManagedObjectPtr> out;
  out.reserve(ids->size());
  for (const auto& id : *ids)
    if (auto o = objectWithIDLocked(id)) out.push_back(std::move(o));
  return out;
}

std::optional<std::size_t> NSManagedObjectContext::countForFetchRequest(const NSFetchRequest& request, Error* error) {
  auto entity = entityNamed(request.entityName());
  if (!entity) {
    if (error) *error = contextError(kPersistentStoreOperationError, "No entity named " + request.entityName());
    return std::nullopt;
  }
  // With nothing pending anywhere in the chain the store counts; otherwise the full fetch runs,
  // offset and limit included, and its IDs are counted.
  if (!hasPendingChangesFor(*entity)) {
    auto coordinator = rootCoordinator();
    if (!coordinator) {
      if (error) *error = contextError(kPersistentStoreOperationError, "The context has no store coordinator");
      return std::nullopt;
    }
    return coordinator->count(request, error);
  }
  auto ids = fetchIDs(request, true, error);
  if (!ids) return std::nullopt;
  return ids->size();
}

// ---- saving ----

void NSManagedObjectContext::applyChildChanges(const std::vector<ManagedObjectPtr>& inserted,
                                               const std::vector<ManagedObjectPtr>& updated,
                                               const std::vector<ManagedObjectPtr>& deleted) {
  Lock lock(mutex_);
  // A child's inserted object is created here or overwritten, and every field is flagged, so that
  // this context's own save writes all of it.
  for (const auto& c : inserted) {
    auto o = objectRegisteredForID(c->id_);
    if (!o) {
      o = makeObject(c->entity_, c->id_);
      o->inserted_ = true;
      inserted_.push_back(o);
    }
    o->values_ = c->values_;
    o->toOne_ = c->toOne_;
    o->positions_ = c->positions_;
    std::fill(o->changedAttributes_.begin(), o->changedAttributes_.end(), true);
    std::fill(o->changedRelationships_.begin(), o->changedRelationships_.end(), true);
  }
  for (const auto& c : updated) {
    auto o = objectWithIDLocked(c->id_);
    if (!o) continue;
    // For updates only the fields the child changed are copied and flagged.
    for (std::size_t i = 0; i < c->values_.size(); ++i)
      if (c->changedAttributes_[i]) {
        o->values_[i] = c->values_[i];
        o->changedAttributes_[i] = true;
      }
    for (std::size_t i = 0; i < c->toOne_.size(); ++i)
      if (c->changedRelationships_[i]) {
        o->toOne_[i] = c->toOne_[i];
        o->positions_[i] = c->positions_[i];
        o->changedRelationships_[i] = true;
      }
    markUpdated(*o);
  }
  for (const auto& c : deleted) {
    auto o = objectWithIDLocked(c->id_);
    // Deletes run no delete rules here; an object still only inserted here simply goes away, as in
    // deleteLocked.
    if (!o || o->deleted_) continue;
    o->deleted_ = true;
    if (o->inserted_) {
      eraseValue(inserted_, o);
      o->inserted_ = false;
      unregister(o->id_);
      continue;
    }
    if (o->updated_) eraseValue(updated_, o);
    o->updated_ = false;
    deleted_.push_back(o);
  }
  forgetLoadedToMany();
}

bool NSManagedObjectContext::save(Error* error) {
  auto self = std::static_pointer_cast<NSManagedObjectContext>(shared_from_this());
  // Posted before the lock is taken and even when there is nothing to save.
  NotificationCenter::defaultCenter().post(kManagedObjectContextWillSaveNotification, Value(self));
  std::vector<ManagedObjectPtr> inserted, updated, deleted;
  {
    Lock lock(mutex_);
    // With nothing pending, the save succeeds without a did-save notification.
    if (inserted_.empty() && updated_.empty() && deleted_.empty()) return true;
    inserted = inserted_;
    updated = updated_;
    deleted = deleted_;
    // The first missing mandatory attribute of an inserted or updated object fails the whole save
    // before anything is written, and the pending changes stay.
    for (const auto* list : {&inserted, &updated})
      for (const auto& o : *list)
        for (const auto& a : o->entity_->attributes())
          if (!a->isOptional() && o->values_[a->index()].isNull()) {
            if (error) {
              *error = contextError(kValidationMissingMandatoryPropertyError,
                                    o->entity_->name() + "." + a->name() + " is a required value");
              error->userInfo.set(kValidationKeyErrorKey, Value(a->name()));
            }
            return false;
          }
    if (parent_) {
      parent_->applyChildChanges(inserted, updated, deleted);
    } else {
      if (!coordinator_) {
        if (error) *error = contextError(kPersistentStoreSaveError, "The context has no store coordinator");
        return false;
      }
      std::vector<ObjectIDPtr> temporary;
      for (const auto& o : inserted) temporary.push_back(o->id_);
      // Inserted objects get permanent IDs before any row is written; keyOf writes 0 for a missing
      // reference or one still temporary.
      if (!coordinator_->obtainPermanentIDs(temporary, error)) return false;
      auto keyOf = [](const ObjectIDPtr& id) -> std::int64_t {
        return id && !id->isTemporaryID() ? id->primaryKey() : 0;
      };
      std::vector<StoreChange> changes;
      changes.reserve(inserted.size() + updated.size() + deleted.size());
      auto rowOf = [&](const NSManagedObject& o) {
        StoreRow row;
        row.attributes = o.values_;
        row.toOne.resize(o.toOne_.size());
        for (std::size_t i = 0; i < o.toOne_.size(); ++i) row.toOne[i] = keyOf(o.toOne_[i]);
        row.position = o.positions_;
        return row;
      };
      for (const auto& o : inserted) {
        StoreChange c;
        c.kind = StoreChange::Kind::Insert;
        c.objectID = o->id_;
        c.row = rowOf(*o);
        changes.push_back(std::move(c));
      }
      for (const auto& o : updated) {
        StoreChange c;
        c.kind = StoreChange::Kind::Update;
        c.objectID = o->id_;
        // Updates carry the version last read and the per-field change masks, and the coordinator
        // gets the merge policy with them.
        c.expectedVersion = o->version_;
        c.row = rowOf(*o);
        c.changedAttributes = o->changedAttributes_;
        c.changedToOne = o->changedRelationships_;
        changes.push_back(std::move(c));
      }
      for (const auto& o : deleted) {
        StoreChange c;
        c.kind = StoreChange::Kind::Delete;
        c.objectID = o->id_;
        changes.push_back(std::move(c));
      }
      // If the store refuses, nothing below runs and every pending change stays for another try.
      if (!coordinator_->save(changes, mergePolicy_, error)) return false;
      for (const auto& c : changes) {
        auto o = objectRegisteredForID(c.objectID);
        if (!o) continue;
        o->version_ = c.newVersion;
        // A change the store dropped clears the object's change flags and reloads it from the
        // store.
        if (c.dropped) {
          std::fill(o->changedAttributes_.begin(), o->changedAttributes_.end(), false);
          std::fill(o->changedRelationships_.begin(), o->changedRelationships_.end(), false);
          if (auto s = snapshotFromAbove(o->id_)) applySnapshot(*o, *s, false);
        }
      }
    }
    for (const auto* list : {&inserted, &updated})
      for (const auto& o : *list) {
        o->inserted_ = o->updated_ = false;
        std::fill(o->changedAttributes_.begin(), o->changedAttributes_.end(), false);
        std::fill(o->changedRelationships_.begin(), o->changedRelationships_.end(), false);
      }
    // Deleted objects are unregistered, the lists emptied and cached lists dropped.
    for (const auto& o : deleted) unregister(o->id_);
    inserted_.clear();
    updated_.clear();
    deleted_.clear();
    forgetLoadedToMany();
  }
  auto toArray = [](const std::vector<ManagedObjectPtr>& list) {
    Array a;
    a.reserve(list.size());
    for (const auto& o : list) a.push_back(Value(std::static_pointer_cast<Object>(o)));
    return Value(std::move(a));
  };
  Dictionary info;
  info.set(kInsertedObjectsKey, toArray(inserted));
  info.set(kUpdatedObjectsKey, toArray(updated));
  info.set(kDeletedObjectsKey, toArray(deleted));
  // Posted after the lock is released, with the three lists as they were saved.
  NotificationCenter::defaultCenter().post(kManagedObjectContextDidSaveNotification, Value(self), info);
  return true;
}

// ---- merging ----

void NSManagedObjectContext::refreshFromStore(const ObjectIDPtr& id) {
  Lock lock(mutex_);
  // The parent refreshes first, so the snapshot read below reflects the store.
  if (parent_) parent_->refreshFromStore(id);
  auto o = objectRegisteredForID(id);
  if (!o) return;
  auto s = snapshotFromAbove(id);
  // Local changes are kept; an object no longer found above is dropped, unless it is inserted
  // here.
  if (s) applySnapshot(*o, *s, true);
  else if (!o->inserted_) {
    if (o->updated_) eraseValue(updated_, o);
    unregister(id);
  }
  forgetLoadedToMany();
}

void NSManagedObjectContext::mergeChangesFromContextDidSaveNotification(const Notification& note) {
  // A note posted by a coordinator means the store changed; one from another context is merged
  // from above.
  bool fromStore = static_cast<bool>(note.object.asObject<NSPersistentStoreCoordinator>());
  auto idsOf = [&](const char* key) {
    std::vector<ObjectIDPtr> ids;
    const Value& v = note.userInfo.get(key);
    const std::vector<Value>* list = v.asArray();
    if (!list && v.asSet()) list = &v.asSet()->values();
    if (!list) return ids;
    for (const auto& e : *list) {
      if (auto o = e.asObject<NSManagedObject>()) ids.push_back(o->objectID());
      else if (auto id = e.asObject<NSManagedObjectID>()) ids.push_back(id);
    }
    return ids;
  };
  Lock lock(mutex_);
  for (const auto& id : idsOf(kUpdatedObjectsKey)) {
    if (fromStore) {
      refreshFromStore(id);
    } else if (auto o = objectRegisteredForID(id)) {
      // Updated objects are read again from above, keeping local changes.
      if (auto s = snapshotFromAbove(id)) applySnapshot(*o, *s, true);
    }
  }
  for (const auto& id : idsOf(kDeletedObjectsKey)) {
    if (fromStore && parent_) parent_->refreshFromStore(id);
    // Deleted objects leave the lists and are unregistered, even when changed here.
    if (auto o = objectRegisteredForID(id)) {
      if (o->updated_) eraseValue(updated_, o);
      if (o->deleted_) eraseValue(deleted_, o);
      o->updated_ = false;
      o->deleted_ = true;
      unregister(id);
    }
  }
  if (fromStore && parent_)
    for (const auto& id : idsOf(kInsertedObjectsKey)) parent_->refreshFromStore(id);
  forgetLoadedToMany();
}

void NSManagedObjectContext::refreshObject(const ManagedObjectPtr& object, bool mergeChanges) {
  if (!object) return;
  Lock lock(mutex_);
  // Objects of another context and objects not yet saved are left alone.
  if (object->context_.lock().get() != this || object->inserted_) return;
  auto s = snapshotFromAbove(object->id_);
  if (!s) return;
  // Without mergeChanges local changes are discarded and the object leaves the updated list.
  if (!mergeChanges) {
    if (object->updated_) eraseValue(updated_, object);
    object->updated_ = false;
    std::fill(object->changedAttributes_.begin(), object->changedAttributes_.end(), false);
    std::fill(object->changedRelationships_.begin(), object->changedRelationships_.end(), false);
  }
  applySnapshot(*object, *s, mergeChanges);
  forgetLoadedToMany();
}

void NSManagedObjectContext::reset() {
  Lock lock(mutex_);
  // Everything is forgotten; objects handed out earlier are no longer registered here.
  registered_.clear();
  inserted_.clear();
  updated_.clear();
  deleted_.clear();
}

void NSManagedObjectContext::rollback() {
  Lock lock(mutex_);
  // Inserted objects are unregistered; updated and deleted ones get back the state from above, so
  // an object deleted after an edit returns with its saved values.
  for (const auto& o : inserted_) unregister(o->id_);
  auto changed = updated_;
  changed.insert(changed.end(), deleted_.begin(), deleted_.end());
  inserted_.clear();
  updated_.clear();
  deleted_.clear();
  for (const auto& o : changed) {
    o->updated_ = o->deleted_ = false;
    std::fill(o->changedAttributes_.begin(), o->changedAttributes_.end(), false);
    std::fill(o->changedRelationships_.begin(), o->changedRelationships_.end(), false);
    if (auto s = snapshotFromAbove(o->id_)) applySnapshot(*o, *s, false);
  }
  forgetLoadedToMany();
}

ManagedObjectPtr insertNewObjectForEntityForName(const std::string& entityName,
                                                 const std::shared_ptr<NSManagedObjectContext>& context) {
  // A null context gives null.
  return context ? context->insertNewObjectForEntityForName(entityName) : nullptr;
}

std::shared_ptr<const NSEntityDescription> entityForName(const std::string& entityName,
                                                         const std::shared_ptr<NSManagedObjectContext>& context) {
  // A null context gives null.
  return context ? context->entityNamed(entityName) : nullptr;
}

}  // namespace platform
