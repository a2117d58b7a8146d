/*
 * Declares free functions that act as NSManagedObject class and instance methods, with the entity
 * name standing for the receiving class. The groups follow one pipeline: entity and batch-size
 * lookups feed the request builders, whose requests are run by the execute helpers and wrapped by
 * the finders, the fetched-results controller factories and the count and aggregate functions.
 * Single-object calls report absence with null, while list calls return nullopt only for a missing
 * context or a failed fetch and an empty vector for no matches, so callers must check both.
 */
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coredata/NSManagedObjectContext+CDRecord.h"
#include "platform/coredata/NSFetchedResultsController.h"
#include "platform/coredata/NSManagedObjectContext.h"

// The model class is the receiver of these operations: here it is named by its entity name.
// Without a context argument an operation uses the context of the current thread, except the
// counts with a predicate and the aggregate operation, which use the default context.
using ObjectPtr = std::shared_ptr<platform::NSManagedObject>;
using PredicatePtr = std::shared_ptr<platform::NSPredicate>;
using RequestPtr = std::shared_ptr<platform::NSFetchRequest>;
using Objects = std::vector<ObjectPtr>;

// ---- NSManagedObject(CDRecord) ----
std::string CD_entityName(const std::string& entity);
// Null when the context is null or has no entity by that name.
std::shared_ptr<const platform::NSEntityDescription> CD_entityDescriptionInContext(const std::string& entity,
                                                                                   const ContextPtr& context);
std::shared_ptr<const platform::NSEntityDescription> CD_entityDescription(const std::string& entity);
// Shared by all threads; it starts at 20 and returns to 20 on process reset.
std::size_t CD_defaultBatchSize();
// Affects only requests built after the call, and only through CD_requestAllSortedBy, the builder
// that applies it.
void CD_setDefaultBatchSize(std::size_t size);
// Only attribute names are kept; relationship and unknown names are dropped, and absent names give
// an empty list.
std::vector<platform::PropertyToFetch> CD_propertiesNamed(const std::string& entity,
                                                          const std::optional<std::vector<std::string>>& names,
                                                          const ContextPtr& context);
std::vector<platform::NSSortDescriptor> CD_sortAscending(bool ascending, const std::vector<std::string>& attributes);
std::vector<platform::NSSortDescriptor> CD_ascendingSortDescriptors(const std::vector<std::string>& attributes);
std::vector<platform::NSSortDescriptor> CD_descendingSortDescriptors(const std::vector<std::string>& attributes);
// Null when the context is null.
ObjectPtr CD_createInContext(const std::string& entity, const ContextPtr& context);
ObjectPtr CD_createEntity(const std::string& entity);
// Always returns true; the object is deleted only if it resolves in the given context.
bool CD_deleteInContext(const ObjectPtr& object, const ContextPtr& context);
bool CD_deleteEntity(const ObjectPtr& object);
// A null predicate deletes every object of the entity.
bool CD_deleteAllMatchingPredicate(const std::string& entity, const PredicatePtr& predicate, const ContextPtr& context);
bool CD_truncateAllInContext(const std::string& entity, const ContextPtr& context);
bool CD_truncateAll(const std::string& entity);
// Returns the copy registered in the context, or null when either argument is null or the object
// does not exist there.
ObjectPtr CD_inContext(const ObjectPtr& object, const ContextPtr& context);
ObjectPtr CD_inThreadContext(const ObjectPtr& object);

// ---- NSManagedObject(CDRequests) ----
RequestPtr CD_createFetchRequestInContext(const std::string& entity, const ContextPtr& context);
RequestPtr CD_createFetchRequest(const std::string& entity);
RequestPtr CD_requestAll(const std::string& entity);
RequestPtr CD_requestAllInContext(const std::string& entity, const ContextPtr& context);
RequestPtr CD_requestAllWithPredicate(const std::string& entity, const PredicatePtr& predicate,
                                      const ContextPtr& context);
RequestPtr CD_requestAllWhere(const std::string& entity, const std::string& attribute, const platform::Value& value,
                              const ContextPtr& context);
RequestPtr CD_requestFirstWithPredicate(const std::string& entity, const PredicatePtr& predicate,
                                        const ContextPtr& context);
RequestPtr CD_requestFirstByAttribute(const std::string& entity, const std::string& attribute,
                                      const platform::Value& value, const ContextPtr& context);
// sortTerm is a comma-separated list of attribute names, all sorted in the one given direction; a
// null predicate leaves the request unfiltered.
RequestPtr CD_requestAllSortedBy(const std::string& entity, const std::string& sortTerm, bool ascending,
                                 const PredicatePtr& predicate, const ContextPtr& context);

// ---- running and finders ----
std::optional<Objects> CD_executeFetchRequest(const platform::NSFetchRequest& request, const ContextPtr& context);
// Sets the request's fetch limit to 1 before running it, so the passed request is changed.
ObjectPtr CD_executeFetchRequestAndReturnFirstObject(platform::NSFetchRequest& request, const ContextPtr& context);
// Returns false, after passing the error to CDRecord::handleErrors, when the fetch fails.
bool CD_performFetch(platform::NSFetchedResultsController& controller);

// nullopt means no context or a failed fetch; no matches gives an empty vector.
std::optional<Objects> CD_findAllInContext(const std::string& entity, const ContextPtr& context);
std::optional<Objects> CD_findAll(const std::string& entity);
std::optional<Objects> CD_findAllSortedBy(const std::string& entity, const std::string& sortTerm, bool ascending,
                                          const PredicatePtr& predicate, const ContextPtr& context);
std::optional<Objects> CD_findAllSortedBy(const std::string& entity, const std::string& sortTerm, bool ascending);
std::optional<Objects> CD_findAllWithPredicate(const std::string& entity, const PredicatePtr& predicate,
                                               const ContextPtr& context);
std::optional<Objects> CD_findAllWithPredicate(const std::string& entity, const PredicatePtr& predicate);
std::optional<Objects> CD_findByAttribute(const std::string& entity, const std::string& attribute,
                                          const platform::Value& value, const ContextPtr& context);
std::optional<Objects> CD_findByAttribute(const std::string& entity, const std::string& attribute,
                                          const platform::Value& value, const std::string& orderBy, bool ascending,
                                          const ContextPtr& context);
ObjectPtr CD_findFirstInContext(const std::string& entity, const ContextPtr& context);
// No sort order is applied, so the object returned is some match, not the first by any attribute.
ObjectPtr CD_findFirst(const std::string& entity);
ObjectPtr CD_findFirstByAttribute(const std::string& entity, const std::string& attribute, const platform::Value& value,
                                  const ContextPtr& context);
ObjectPtr CD_findFirstByAttribute(const std::string& entity, const std::string& attribute,
                                  const platform::Value& value);
// With ascending false this returns the object with the largest value of the attribute.
ObjectPtr CD_findFirstOrderedByAttribute(const std::string& entity, const std::string& attribute, bool ascending,
                                         const ContextPtr& context);
ObjectPtr CD_findFirstWithPredicate(const std::string& entity, const PredicatePtr& predicate,
                                    const ContextPtr& context);
ObjectPtr CD_findFirstWithPredicate(const std::string& entity, const PredicatePtr& predicate,
                                    const std::string& sortTerm, bool ascending, const ContextPtr& context);
// Only those listed names that are attributes of the entity are requested as properties.
ObjectPtr CD_findFirstWithPredicateAndRetrieveAttributes(const std::string& entity, const PredicatePtr& predicate,
                                                         const std::vector<std::string>& attributes,
                                                         const ContextPtr& context);

// ---- fetched-results controllers ----
std::shared_ptr<platform::NSFetchedResultsController> CD_fetchController(
    const RequestPtr& request, std::weak_ptr<platform::NSFetchedResultsControllerDelegate> delegate, bool useFileCache,
    const std::string& groupBy, const ContextPtr& context);
// Returns a controller that has already performed its fetch, with no file cache and no section
// grouping.
std::shared_ptr<platform::NSFetchedResultsController> CD_fetchAllWithDelegate(
    const std::string& entity, std::weak_ptr<platform::NSFetchedResultsControllerDelegate> delegate,
    const ContextPtr& context);
// Sections are grouped by the groupBy key path; the controller has already fetched when it is
// returned.
std::shared_ptr<platform::NSFetchedResultsController> CD_fetchAllGroupedBy(
    const std::string& entity, const std::string& groupBy, const PredicatePtr& predicate, const std::string& sortTerm,
    bool ascending, std::weak_ptr<platform::NSFetchedResultsControllerDelegate> delegate, const ContextPtr& context);

// ---- NSManagedObject(CDAggregation) ----
std::optional<std::size_t> CD_countOfEntitiesWithContext(const std::string& entity, const ContextPtr& context);
std::optional<std::size_t> CD_countOfEntities(const std::string& entity);
// nullopt on a null context or a failed count, which is passed to CDRecord::handleErrors.
std::optional<std::size_t> CD_countOfEntitiesWithPredicate(const std::string& entity, const PredicatePtr& predicate,
                                                           const ContextPtr& context);
// Runs against the default context, not the current thread's.
std::optional<std::size_t> CD_countOfEntitiesWithPredicate(const std::string& entity, const PredicatePtr& predicate);
// A failed count and an empty entity both come back as 0.
platform::Value CD_numberOfEntitiesWithContext(const std::string& entity, const ContextPtr& context);
platform::Value CD_numberOfEntitiesWithPredicate(const std::string& entity, const PredicatePtr& predicate,
                                                 const ContextPtr& context);
// False on failure as well as when there are no objects.
bool CD_hasAtLeastOneEntityInContext(const std::string& entity, const ContextPtr& context);
bool CD_hasAtLeastOneEntity(const std::string& entity);
// Uses the passed object only for its entity name; reads the largest value of the attribute across
// that entity in the current thread's context.
platform::Value CD_maxValueFor(const ObjectPtr& object, const std::string& attribute);
// Finds the minimum with the "min:" aggregate and then fetches an object with that value; null
// when either step finds nothing.
ObjectPtr CD_objectWithMinValueFor(const ObjectPtr& object, const std::string& attribute, const ContextPtr& context);
// function: "sum:", "min:", "max:", "average:" or "count:".
platform::Value CD_aggregateOperation(const std::string& entity, const std::string& function,
                                      const std::string& attribute, const PredicatePtr& predicate,
                                      const ContextPtr& context);
// Uses the default context.
platform::Value CD_aggregateOperation(const std::string& entity, const std::string& function,
                                      const std::string& attribute, const PredicatePtr& predicate);
