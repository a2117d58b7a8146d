/*
 * Keeps each view's load slots in one process-wide table keyed by a weak pointer to the view, so
 * the table itself never keeps a view alive. Every access goes through imgAssociationFor, which
 * first sweeps out records of views that are gone once the table has grown. Storing into a slot
 * cancels what it held before. A registered process reset empties the table and puts the sweep
 * threshold back to 64.
 */
#include "network/images/UIView+WebCacheOperation.h"

#include <mutex>

#include "network/images/ImgViewAssociations.h"
#include "platform/foundation/Sandbox.h"

using namespace platform;

namespace {

using Table = std::map<std::weak_ptr<Object>, ImgViewAssociation, std::owner_less<std::weak_ptr<Object>>>;

Table& table() {
  static Table t;
  return t;
}
std::size_t& purgeThreshold() {
  static std::size_t threshold = 64;
  return threshold;
}
const bool kOperationsResetRegistered = [] {
  registerProcessReset([] {
    table().clear();
    purgeThreshold() = 64;
  });
  return true;
}();

// Records of views that have gone are dropped now and then, when the table has grown.
void purgeIfGrown() {
  Table& t = table();
  if (t.size() < purgeThreshold()) return;
  for (auto it = t.begin(); it != t.end();) it = it->first.expired() ? t.erase(it) : std::next(it);
  // The next sweep waits for twice the surviving count, but never less than 64: with 50 live
  // records left it runs again at 100, with 10 left at 64, so sweeps stay rare as the table grows.
  purgeThreshold() = std::max<std::size_t>(64, t.size() * 2);
}

void cancelSlot(const ImgLoadOperationSlot& slot) {
  if (const auto* single = std::get_if<std::shared_ptr<ImgOperation>>(&slot)) {
    if (*single) (*single)->cancel();
  } else {
    for (const auto& operation : std::get<ImgOperationList>(slot))
      if (operation) operation->cancel();
  }
}

}  // namespace

ImgViewAssociation& imgAssociationFor(UIView& view) {
  purgeIfGrown();
  // The first access for a view creates an empty record for it.
  return table()[view.weak_from_this()];
}

void img_setImageLoadOperation(UIView& view, ImgLoadOperationSlot operation, const std::string& key) {
  img_cancelImageLoadOperationWithKey(view, key);
  // A null single operation only clears the slot, after the old one has been cancelled.
  if (const auto* single = std::get_if<std::shared_ptr<ImgOperation>>(&operation); single && !*single) return;
  imgAssociationFor(view).operations[key] = std::move(operation);
}

void img_cancelImageLoadOperationWithKey(UIView& view, const std::string& key) {
  auto& operations = imgAssociationFor(view).operations;
  auto it = operations.find(key);
  if (it == operations.end()) return;
  // Take the slot out first: cancelling may run code that touches the slots again.
  ImgLoadOperationSlot slot = std::move(it->second);
  operations.erase(it);
  cancelSlot(slot);
}

void img_removeImageLoadOperationWithKey(UIView& view, const std::string& key) {
  imgAssociationFor(view).operations.erase(key);
}

const ImgLoadOperationSlot* img_imageLoadOperationForKey(UIView& view, const std::string& key) {
  auto& operations = imgAssociationFor(view).operations;
  auto it = operations.find(key);
  return it == operations.end() ? nullptr : &it->second;
}
