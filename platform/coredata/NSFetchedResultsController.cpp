/*
 * Runs the request on the context, keeps the objects in fetch order and groups neighbouring
 * objects with the same section-name value into sections, then tells the delegate once.
 * objectAtIndexPath reads from those groups.
 */
#include "platform/coredata/NSFetchedResultsController.h"

namespace platform {

NSFetchedResultsController::NSFetchedResultsController(std::shared_ptr<NSFetchRequest> request,
                                                       std::shared_ptr<NSManagedObjectContext> context,
                                                       std::string sectionNameKeyPath, std::string cacheName)
    : request_(std::move(request)),
      context_(std::move(context)),
      sectionKeyPath_(std::move(sectionNameKeyPath)),
      cacheName_(std::move(cacheName)) {}

bool NSFetchedResultsController::performFetch(Error* error) {
  if (!request_ || !context_) {
    if (error)
      *error = Error::withDescription(kCocoaErrorDomain, kPersistentStoreOperationError, "No request or context");
    return false;
  }
  auto objects = context_->fetchObjects(*request_, error);
  // On failure the previous objects and sections stay as they were.
  if (!objects) return false;
  objects_ = std::move(*objects);
  sections_.clear();
  for (const auto& o : objects_) {
    std::string name;
    if (!sectionKeyPath_.empty()) {
      Value v = valueForKeyPath(Value(std::static_pointer_cast<Object>(o)), sectionKeyPath_);
      // A null value or an empty key path gives the name "". A new section starts whenever the
      // name differs from the previous object's, so values A, B, A give three sections.
      name = v.isNull() ? "" : v.stringValue();
    }
    if (sections_.empty() || sections_.back().name != name) sections_.push_back({name, {}});
    sections_.back().objects.push_back(o);
  }
  if (auto d = delegate.lock()) d->controllerDidChangeContent(*this);
  return true;
}

ManagedObjectPtr NSFetchedResultsController::objectAtIndexPath(std::size_t section, std::size_t row) const {
  if (section >= sections_.size() || row >= sections_[section].objects.size()) return nullptr;
  return sections_[section].objects[row];
}

}  // namespace platform
