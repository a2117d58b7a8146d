// Object model files (*.cdmodel): read a model, and when it is sound, open a store on it, save an
// object of each entity and fetch them back.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/coredata/NSManagedObjectContext.h"
#include "platform/foundation/JSONSerialization.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto json = JSONSerialization::JSONObjectWithData(Data(data, data + size));
  if (!json) return 0;
  Error error;
  auto model = NSManagedObjectModel::modelWithJSON(*json, &error);
  if (!model) return 0;
  (void)model->entityVersionHashesByName();
  (void)NSManagedObjectModel::modelByMergingModels({model, model}, nullptr);
  auto coordinator = NSPersistentStoreCoordinator::create(model);
  // If the coordinator refuses the in-memory store, the input ends without a check, since nothing
  // could be saved or fetched.
  if (!coordinator->addPersistentStoreWithType(kInMemoryStoreType, "", std::nullopt, {}, &error)) return 0;
  auto ctx = NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::Confinement);
  ctx->setPersistentStoreCoordinator(coordinator);
  // One object per entity, inserted by the name the model itself lists, so a null result aborts.
  for (const auto& e : model->entities()) {
    auto o = ctx->insertNewObjectForEntityForName(e->name());
    if (!o) std::abort();
    for (const auto& a : e->attributes())
      if (a->defaultValue().isNull()) o->setValueForKey(Value(1), a->name());
  }
  // A refused save ends the input quietly; only after a save must the fetches find what was
  // inserted.
  if (!ctx->save(&error)) return 0;
  for (const auto& e : model->entities()) {
    auto found = ctx->fetchObjects(NSFetchRequest(e->name()), &error);
    // One object was inserted per entity, so a failed fetch or any other count aborts.
    if (!found || found->size() != 1) std::abort();
    // Relationship values are read unchecked, so only a crash counts.
    for (const auto& r : e->relationships()) (void)(*found)[0]->valueForKey(r->name());
  }
  return 0;
}
