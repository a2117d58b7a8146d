#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/coredata/NSManagedObjectContext.h"

namespace platform {

class NSFetchedResultsController;

class NSFetchedResultsControllerDelegate {
 public:
  virtual ~NSFetchedResultsControllerDelegate() = default;
  virtual void controllerDidChangeContent(NSFetchedResultsController&) {}
};

struct NSFetchedResultsSectionInfo {
  std::string name;
  std::vector<ManagedObjectPtr> objects;
  std::size_t numberOfObjects() const { return objects.size(); }
};

// The results of a request, split into sections by the value at a key path (the request's
// first sort should be by that key path, so that each section is one run of objects).
class NSFetchedResultsController {
 public:
  NSFetchedResultsController(std::shared_ptr<NSFetchRequest> request, std::shared_ptr<NSManagedObjectContext> context,
                             std::string sectionNameKeyPath = "", std::string cacheName = "");
  bool performFetch(Error* error);
  const std::shared_ptr<NSFetchRequest>& fetchRequest() const { return request_; }
  const std::shared_ptr<NSManagedObjectContext>& managedObjectContext() const { return context_; }
  const std::string& sectionNameKeyPath() const { return sectionKeyPath_; }
  const std::string& cacheName() const { return cacheName_; }
  const std::vector<ManagedObjectPtr>& fetchedObjects() const { return objects_; }
  const std::vector<NSFetchedResultsSectionInfo>& sections() const { return sections_; }
  // nullptr outside the sections.
  ManagedObjectPtr objectAtIndexPath(std::size_t section, std::size_t row) const;
  std::weak_ptr<NSFetchedResultsControllerDelegate> delegate;

 private:
  std::shared_ptr<NSFetchRequest> request_;
  std::shared_ptr<NSManagedObjectContext> context_;
  std::string sectionKeyPath_, cacheName_;
  std::vector<ManagedObjectPtr> objects_;
  std::vector<NSFetchedResultsSectionInfo> sections_;
};

}  // namespace platform
