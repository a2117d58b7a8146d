/*
 * Builds, runs and wraps fetch requests for an entity given by name, and adds create, delete,
 * count and aggregate helpers around a managed-object context. Most helpers come in pairs: one
 * takes a context, and a thin overload passes the current thread's context or, for some counts and
 * aggregates, the default context. Request builders assemble a request, and CD_executeFetchRequest
 * or its first-object variant runs it inside the context's performBlockAndWait and passes failures
 * to CDRecord::handleErrors. The one piece of shared state is the default fetch batch size,
 * guarded by a mutex.
 */
#include "coredata/NSManagedObject+CDRecord.h"

#include <mutex>

#include "coredata/CDRecord.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Strings.h"

using namespace platform;

namespace {

// A function-local static, so the mutex exists on first use; it guards every read and write of the
// batch size.
std::mutex& batchLock() {
  static std::mutex m;
  return m;
}
// Default fetch batch size, 20 until changed; callers must hold batchLock while reading or writing
// through the returned reference.
std::size_t& batchSize() {
  static std::size_t size = [] {
    // The reset callback puts 20 back under the lock; it is registered once, on the first call,
    // because the initializing lambda runs only once.
    registerProcessReset([] {
      std::lock_guard lock(batchLock());
      batchSize() = 20;
    });
    return std::size_t{20};
  }();
  return size;
}

// Builds an attribute-equals-value predicate; %K inserts the attribute as a key path rather than a
// quoted string, so ("age", 30) matches objects whose age is 30.
PredicatePtr equalTo(const std::string& attribute, const Value& value) {
  return NSPredicate::predicateWithFormat("%K = %@", {Value(attribute), value});
}

// Splits a comma-separated sort term into descriptors that all share one direction: " name, age
// ,," with ascending true gives [name ascending, age ascending]; blank pieces are dropped, so an
// empty term gives no sort.
std::vector<NSSortDescriptor> sortFromText(const std::string& sortTerm, bool ascending) {
  std::vector<NSSortDescriptor> sorts;
  for (const auto& part : componentsSeparatedByString(sortTerm, ",")) {
    std::string key = trimWhitespace(part);
    if (!key.empty()) sorts.push_back({key, ascending});
  }
  return sorts;
}

}  // namespace

// ---- entity ----

std::string CD_entityName(const std::string& entity) { return entity; }

// A null context gives null rather than failing, so an absent thread context can be passed
// straight through.
std::shared_ptr<const NSEntityDescription> CD_entityDescriptionInContext(const std::string& entity,
                                                                         const ContextPtr& context) {
  return context ? context->entityNamed(entity) : nullptr;
}

std::shared_ptr<const NSEntityDescription> CD_entityDescription(const std::string& entity) {
  return CD_entityDescriptionInContext(entity, CD_contextForCurrentThread());
}

// Read under the lock because CD_setDefaultBatchSize and the process-reset callback may write it
// from other threads.
std::size_t CD_defaultBatchSize() {
  std::lock_guard lock(batchLock());
  return batchSize();
}

void CD_setDefaultBatchSize(std::size_t size) {
  std::lock_guard lock(batchLock());
  batchSize() = size;
}

// Keeps, in the given order, only the names that are attributes of the entity; relationship and
// unknown names are dropped silently. An absent list, an unknown entity or a null context yields
// an empty vector.
std::vector<PropertyToFetch> CD_propertiesNamed(const std::string& entity,
                                                const std::optional<std::vector<std::string>>& names,
                                                const ContextPtr& context) {
  std::vector<PropertyToFetch> out;
  auto description = CD_entityDescriptionInContext(entity, context);
  if (!names || !description) return out;
  for (const auto& n : *names)
    if (description->attributeNamed(n)) out.push_back({n, std::nullopt});
  return out;
}

// One descriptor per attribute, in order, all in the same direction; the first attribute is the
// primary sort key.
std::vector<NSSortDescriptor> CD_sortAscending(bool ascending, const std::vector<std::string>& attributes) {
  std::vector<NSSortDescriptor> out;
  for (const auto& a : attributes) out.push_back({a, ascending});
  return out;
}
std::vector<NSSortDescriptor> CD_ascendingSortDescriptors(const std::vector<std::string>& a) {
  return CD_sortAscending(true, a);
}
std::vector<NSSortDescriptor> CD_descendingSortDescriptors(const std::vector<std::string>& a) {
  return CD_sortAscending(false, a);
}

// ---- objects ----

ObjectPtr CD_createInContext(const std::string& entity, const ContextPtr& context) {
  return context ? context->insertNewObjectForEntityForName(entity) : nullptr;
}

ObjectPtr CD_createEntity(const std::string& entity) {
  return CD_createInContext(entity, CD_contextForCurrentThread());
}

// Deletes through the given context even when the object belongs to another one, by resolving its
// object ID there. Returns true in every case, including a null object or context and an ID the
// context cannot resolve.
bool CD_deleteInContext(const ObjectPtr& object, const ContextPtr& context) {
  if (!object || !context) return true;
  auto mine = object->managedObjectContext() == context ? object : context->objectWithID(object->objectID());
  if (mine) context->deleteObject(mine);
  return true;
}

// Uses the object's own context; an object without one reaches the null-context case of
// CD_deleteInContext and nothing is deleted.
bool CD_deleteEntity(const ObjectPtr& object) {
  return object ? CD_deleteInContext(object, object->managedObjectContext()) : true;
}

// A null predicate matches every object of the entity, which is how CD_truncateAllInContext
// empties it.
bool CD_deleteAllMatchingPredicate(const std::string& entity, const PredicatePtr& predicate,
                                   const ContextPtr& context) {
  auto request = CD_requestAllWithPredicate(entity, predicate, context);
  // Each object is needed only for its identity, so it is fetched as a fault without property
  // values.
  request->setReturnsObjectsAsFaults(true);
  request->setIncludesPropertyValues(false);
  if (auto objects = CD_executeFetchRequest(*request, context))
    for (const auto& o : *objects) CD_deleteInContext(o, context);
  return true;
}

bool CD_truncateAllInContext(const std::string& entity, const ContextPtr& context) {
  return CD_deleteAllMatchingPredicate(entity, nullptr, context);
}

bool CD_truncateAll(const std::string& entity) { return CD_truncateAllInContext(entity, CD_contextForCurrentThread()); }

// Returns the object as registered in the target context, or null if it does not exist there; the
// lookup error is passed to CDRecord::handleErrors before null is returned.
ObjectPtr CD_inContext(const ObjectPtr& object, const ContextPtr& context) {
  if (!object || !context) return nullptr;
  Error error;
  auto found = context->existingObjectWithID(object->objectID(), &error);
  if (!found) CDRecord::handleErrors(error);
  return found;
}

ObjectPtr CD_inThreadContext(const ObjectPtr& object) { return CD_inContext(object, CD_contextForCurrentThread()); }

// ---- requests ----

RequestPtr CD_createFetchRequestInContext(const std::string& entity, const ContextPtr&) {
  return NSFetchRequest::fetchRequestWithEntityName(entity);
}
RequestPtr CD_createFetchRequest(const std::string& entity) {
  return CD_createFetchRequestInContext(entity, CD_contextForCurrentThread());
}
RequestPtr CD_requestAll(const std::string& entity) { return CD_createFetchRequest(entity); }
RequestPtr CD_requestAllInContext(const std::string& entity, const ContextPtr& c) {
  return CD_createFetchRequestInContext(entity, c);
}

// Sets the predicate even when it is null, which leaves the request unfiltered.
RequestPtr CD_requestAllWithPredicate(const std::string& entity, const PredicatePtr& predicate, const ContextPtr& c) {
  auto request = CD_createFetchRequestInContext(entity, c);
  request->setPredicate(predicate);
  return request;
}

RequestPtr CD_requestAllWhere(const std::string& entity, const std::string& attribute, const Value& value,
                              const ContextPtr& c) {
  return CD_requestAllWithPredicate(entity, equalTo(attribute, value), c);
}

// Only the fetch limit differs from CD_requestAllWithPredicate; no sort descriptors are set, so
// the first match is not ordered by any attribute.
RequestPtr CD_requestFirstWithPredicate(const std::string& entity, const PredicatePtr& predicate, const ContextPtr& c) {
  auto request = CD_requestAllWithPredicate(entity, predicate, c);
  request->setFetchLimit(1);
  return request;
}

RequestPtr CD_requestFirstByAttribute(const std::string& entity, const std::string& attribute, const Value& value,
                                      const ContextPtr& c) {
  return CD_requestFirstWithPredicate(entity, equalTo(attribute, value), c);
}

// Unlike CD_requestAllWithPredicate, this also sets the default batch size and the sort
// descriptors parsed from sortTerm.
RequestPtr CD_requestAllSortedBy(const std::string& entity, const std::string& sortTerm, bool ascending,
                                 const PredicatePtr& predicate, const ContextPtr& c) {
  auto request = CD_requestAllInContext(entity, c);
  if (predicate) request->setPredicate(predicate);
  // The batch size is read at build time, so a later CD_setDefaultBatchSize does not change
  // requests already built.
  request->setFetchBatchSize(CD_defaultBatchSize());
  request->setSortDescriptors(sortFromText(sortTerm, ascending));
  return request;
}

// ---- running ----

std::optional<Objects> CD_executeFetchRequest(const NSFetchRequest& request, const ContextPtr& context) {
  // A null context gives nullopt without reporting an error; no matches gives an engaged but empty
  // vector, so callers can tell the two apart.
  if (!context) return std::nullopt;
  std::optional<Objects> results;
  Error error;
  // The fetch runs through the context's performBlockAndWait and this call blocks until it
  // finishes, so results and error are set when it returns.
  context->performBlockAndWait([&] { results = context->fetchObjects(request, &error); });
  if (!results) CDRecord::handleErrors(error);
  return results;
}

// Overwrites the fetch limit of the caller's own request with 1; returns null for no context, a
// failed fetch or no match.
ObjectPtr CD_executeFetchRequestAndReturnFirstObject(NSFetchRequest& request, const ContextPtr& context) {
  request.setFetchLimit(1);
  auto results = CD_executeFetchRequest(request, context);
  return results && !results->empty() ? results->front() : nullptr;
}

// Reports a failure through CDRecord::handleErrors and returns the controller's own success flag.
bool CD_performFetch(NSFetchedResultsController& controller) {
  Error error;
  bool ok = controller.performFetch(&error);
  if (!ok) CDRecord::handleErrors(error);
  return ok;
}

// ---- finders ----

std::optional<Objects> CD_findAllInContext(const std::string& e, const ContextPtr& c) {
  return CD_executeFetchRequest(*CD_requestAllInContext(e, c), c);
}
std::optional<Objects> CD_findAll(const std::string& e) { return CD_findAllInContext(e, CD_contextForCurrentThread()); }

std::optional<Objects> CD_findAllSortedBy(const std::string& e, const std::string& sortTerm, bool ascending,
                                          const PredicatePtr& predicate, const ContextPtr& c) {
  return CD_executeFetchRequest(*CD_requestAllSortedBy(e, sortTerm, ascending, predicate, c), c);
}
std::optional<Objects> CD_findAllSortedBy(const std::string& e, const std::string& sortTerm, bool ascending) {
  return CD_findAllSortedBy(e, sortTerm, ascending, nullptr, CD_contextForCurrentThread());
}

std::optional<Objects> CD_findAllWithPredicate(const std::string& e, const PredicatePtr& p, const ContextPtr& c) {
  return CD_executeFetchRequest(*CD_requestAllWithPredicate(e, p, c), c);
}
std::optional<Objects> CD_findAllWithPredicate(const std::string& e, const PredicatePtr& p) {
  return CD_findAllWithPredicate(e, p, CD_contextForCurrentThread());
}

std::optional<Objects> CD_findByAttribute(const std::string& e, const std::string& attribute, const Value& value,
                                          const ContextPtr& c) {
  return CD_executeFetchRequest(*CD_requestAllWhere(e, attribute, value, c), c);
}

std::optional<Objects> CD_findByAttribute(const std::string& e, const std::string& attribute, const Value& value,
                                          const std::string& orderBy, bool ascending, const ContextPtr& c) {
  // Filters by attribute equality and orders by orderBy, which may be a comma-separated list like
  // any other sort term.
  return CD_executeFetchRequest(*CD_requestAllSortedBy(e, orderBy, ascending, equalTo(attribute, value), c), c);
}

ObjectPtr CD_findFirstInContext(const std::string& e, const ContextPtr& c) {
  return CD_executeFetchRequestAndReturnFirstObject(*CD_requestAllInContext(e, c), c);
}
ObjectPtr CD_findFirst(const std::string& e) { return CD_findFirstInContext(e, CD_contextForCurrentThread()); }

ObjectPtr CD_findFirstByAttribute(const std::string& e, const std::string& attribute, const Value& value,
                                  const ContextPtr& c) {
  return CD_executeFetchRequestAndReturnFirstObject(*CD_requestFirstByAttribute(e, attribute, value, c), c);
}
ObjectPtr CD_findFirstByAttribute(const std::string& e, const std::string& attribute, const Value& value) {
  return CD_findFirstByAttribute(e, attribute, value, CD_contextForCurrentThread());
}

ObjectPtr CD_findFirstOrderedByAttribute(const std::string& e, const std::string& attribute, bool ascending,
                                         const ContextPtr& c) {
  // Orders the whole entity by the attribute, with no predicate, and takes the first row; with
  // ascending false this is the object with the largest value, as CD_maxValueFor uses it.
  return CD_executeFetchRequestAndReturnFirstObject(*CD_requestAllSortedBy(e, attribute, ascending, nullptr, c), c);
}

ObjectPtr CD_findFirstWithPredicate(const std::string& e, const PredicatePtr& p, const ContextPtr& c) {
  return CD_executeFetchRequestAndReturnFirstObject(*CD_requestFirstWithPredicate(e, p, c), c);
}

ObjectPtr CD_findFirstWithPredicate(const std::string& e, const PredicatePtr& p, const std::string& sortTerm,
                                    bool ascending, const ContextPtr& c) {
  return CD_executeFetchRequestAndReturnFirstObject(*CD_requestAllSortedBy(e, sortTerm, ascending, p, c), c);
}

// Restricts the fetched properties to the named attributes of the entity; names that are not
// attributes are dropped by CD_propertiesNamed.
ObjectPtr CD_findFirstWithPredicateAndRetrieveAttributes(const std::string& e, const PredicatePtr& p,
                                                         const std::vector<std::string>& attributes,
                                                         const ContextPtr& c) {
  auto request = CD_requestFirstWithPredicate(e, p, c);
  request->setPropertiesToFetch(CD_propertiesNamed(e, attributes, c));
  return CD_executeFetchRequestAndReturnFirstObject(*request, c);
}

// ---- fetched-results controllers ----

std::shared_ptr<NSFetchedResultsController> CD_fetchController(
    const RequestPtr& request, std::weak_ptr<NSFetchedResultsControllerDelegate> delegate, bool useFileCache,
    const std::string& groupBy, const ContextPtr& context) {
  // The cache name is per entity, e.g. CDRecord-Cache-Person for entity Person; with useFileCache
  // false or a null request the name is empty.
  std::string cache = useFileCache && request ? "CDRecord-Cache-" + request->entityName() : "";
  auto controller = std::make_shared<NSFetchedResultsController>(request, context, groupBy, cache);
  controller->delegate = std::move(delegate);
  return controller;
}

std::shared_ptr<NSFetchedResultsController> CD_fetchAllWithDelegate(
    const std::string& e, std::weak_ptr<NSFetchedResultsControllerDelegate> delegate, const ContextPtr& c) {
  // The controller has fetched before it is returned, so its results are ready; a failed fetch is
  // reported, but the controller is still returned.
  auto controller = CD_fetchController(CD_requestAllInContext(e, c), std::move(delegate), false, "", c);
  CD_performFetch(*controller);
  return controller;
}

std::shared_ptr<NSFetchedResultsController> CD_fetchAllGroupedBy(
    const std::string& e, const std::string& groupBy, const PredicatePtr& p, const std::string& sortTerm,
    bool ascending, std::weak_ptr<NSFetchedResultsControllerDelegate> delegate, const ContextPtr& c) {
  // Sections come from groupBy, and the sort term goes through the same comma-separated parser as
  // the finders.
  auto controller =
      CD_fetchController(CD_requestAllSortedBy(e, sortTerm, ascending, p, c), std::move(delegate), false, groupBy, c);
  CD_performFetch(*controller);
  return controller;
}

// ---- aggregation ----

std::optional<std::size_t> CD_countOfEntitiesWithPredicate(const std::string& e, const PredicatePtr& p,
                                                           const ContextPtr& c) {
  // Counts the entity filtered by the predicate, all objects when it is null; nullopt on a null
  // context or on a count failure, which is reported.
  if (!c) return std::nullopt;
  Error error;
  std::optional<std::size_t> n;
  auto request = CD_requestAllWithPredicate(e, p, c);
  c->performBlockAndWait([&] { n = c->countForFetchRequest(*request, &error); });
  if (!n) CDRecord::handleErrors(error);
  return n;
}
std::optional<std::size_t> CD_countOfEntitiesWithContext(const std::string& e, const ContextPtr& c) {
  return CD_countOfEntitiesWithPredicate(e, nullptr, c);
}
std::optional<std::size_t> CD_countOfEntities(const std::string& e) {
  return CD_countOfEntitiesWithContext(e, CD_contextForCurrentThread());
}
std::optional<std::size_t> CD_countOfEntitiesWithPredicate(const std::string& e, const PredicatePtr& p) {
  return CD_countOfEntitiesWithPredicate(e, p, CD_defaultContext());
}

Value CD_numberOfEntitiesWithContext(const std::string& e, const ContextPtr& c) {
  // A missing context and a failed count both become 0 here, so the result cannot tell failure
  // from an empty entity.
  return Value(static_cast<unsigned long long>(CD_countOfEntitiesWithContext(e, c).value_or(0)));
}
Value CD_numberOfEntitiesWithPredicate(const std::string& e, const PredicatePtr& p, const ContextPtr& c) {
  return Value(static_cast<unsigned long long>(CD_countOfEntitiesWithPredicate(e, p, c).value_or(0)));
}

// Also false when the count fails or there is no thread context.
bool CD_hasAtLeastOneEntityInContext(const std::string& e, const ContextPtr& c) {
  return CD_countOfEntitiesWithContext(e, c).value_or(0) > 0;
}
bool CD_hasAtLeastOneEntity(const std::string& e) {
  return CD_hasAtLeastOneEntityInContext(e, CD_contextForCurrentThread());
}

// Finds the largest value by sorting the entity descending on the attribute in the current
// thread's context; gives a null Value for a null object or when the entity has no objects.
Value CD_maxValueFor(const ObjectPtr& object, const std::string& attribute) {
  if (!object) return Value();
  auto context = CD_contextForCurrentThread();
  auto top = CD_findFirstOrderedByAttribute(object->entity()->name(), attribute, false, context);
  return top ? top->valueForKey(attribute) : Value();
}

ObjectPtr CD_objectWithMinValueFor(const ObjectPtr& object, const std::string& attribute, const ContextPtr& context) {
  if (!object || !context) return nullptr;
  // Asks the store for the minimum through the aggregate path; a null result, from no rows, a
  // failure or no context, ends the search with null.
  Value least = CD_aggregateOperation(object->entity()->name(), "min:", attribute, nullptr, context);
  if (least.isNull()) return nullptr;
  auto predicate = NSPredicate::predicateWithFormat(
      "SELF = %@ AND %K = %@", {Value(std::static_pointer_cast<Object>(object)), Value(attribute), least});
  return CD_findFirstWithPredicate(object->entity()->name(), predicate, context);
}

Value CD_aggregateOperation(const std::string& e, const std::string& function, const std::string& attribute,
                            const PredicatePtr& p, const ContextPtr& c) {
  // Builds a dictionary-result request with one expression column named result that applies the
  // function to the attribute; e.g. "max:" on age yields the largest age among the matching
  // objects.
  if (!c) return Value();
  auto description = CD_entityDescriptionInContext(e, c);
  // The expression's result type is the attribute's type, or Undefined when the entity or the
  // attribute is unknown.
  const NSAttributeDescription* attr = description ? description->attributeNamed(attribute) : nullptr;
  auto request = CD_requestAllWithPredicate(e, p, c);
  request->setResultType(FetchRequestResultType::Dictionary);
  request->setPropertiesToFetch(
      {{"", NSExpressionDescription{"result", function, attribute,
                                    attr ? attr->attributeType() : AttributeType::Undefined}}});
  // An aggregate over the whole set is one row, so a limit of 1 is enough to read it.
  request->setFetchLimit(1);
  std::optional<Array> rows;
  Error error;
  c->performBlockAndWait([&] { rows = c->executeFetchRequest(*request, &error); });
  if (!rows) {
    CDRecord::handleErrors(error);
    return Value();
  }
  // No rows gives a null Value; otherwise the value is read from the first row's result key.
  return rows->empty() ? Value() : (*rows)[0]["result"];
}

Value CD_aggregateOperation(const std::string& e, const std::string& function, const std::string& attribute,
                            const PredicatePtr& p) {
  return CD_aggregateOperation(e, function, attribute, p, CD_defaultContext());
}
