#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "coredata/NSManagedObject+CDRecord.h"
#include "platform/foundation/Value.h"

// User-info keys of the model that steer an import.
inline constexpr char kCDRecordImportMappedKeyName[] = "mappedKeyName";
inline constexpr char kCDRecordImportRelatedByAttribute[] = "relatedByAttribute";
inline constexpr char kCDRecordImportAttributeValueClassName[] = "attributeValueClassName";
inline constexpr char kCDRecordImportDateFormat[] = "dateFormat";
inline constexpr char kCDRecordImportUseDefaultValueWhenNotPresent[] = "useDefaultValueWhenNotPresent";
inline constexpr char kCDRecordImportDefaultDateFormat[] = "yyyy-MM-dd'T'HH:mm:ss'Z'";

// What a model class may implement to take part in an import, registered under the class
// name. importKey[name] stands for the class's "import<Name>:" method and shouldImportKey[name]
// for "shouldImport<Name>:".
struct CDImportHooks {
  std::function<bool(const ObjectPtr&, const platform::Value& data)> shouldImport;
  std::function<void(const ObjectPtr&, const platform::Value& data)> willImport;
  std::function<void(const ObjectPtr&, const platform::Value& data)> didImport;
  std::map<std::string, std::function<void(const ObjectPtr&, const platform::Value& value)>> importKey;
  std::map<std::string, std::function<bool(const ObjectPtr&, const platform::Value& value)>> shouldImportKey;
};
void CD_registerImportHooks(const std::string& className, CDImportHooks hooks);

using CDRelationshipBlock =
    std::function<void(const platform::NSRelationshipDescription& relationship, const platform::Value& item)>;

// ---- NSManagedObject(CDRecord_DataImport) ----
ObjectPtr CD_importFromObject(const std::string& entity, const platform::Value& data, const ContextPtr& context);
ObjectPtr CD_importFromObject(const std::string& entity, const platform::Value& data);
std::optional<Objects> CD_importFromArray(const std::string& entity, const platform::Array& list,
                                          const ContextPtr& context);
std::optional<Objects> CD_importFromArray(const std::string& entity, const platform::Array& list);
bool CD_importValuesForKeysWithObject(const ObjectPtr& object, const platform::Value& data);
bool CD_performDataImportFromObject(const ObjectPtr& object, const platform::Value& data,
                                    const CDRelationshipBlock& relationshipBlock);
ObjectPtr CD_findObjectForRelationship(const ObjectPtr& object, const platform::NSRelationshipDescription& relationship,
                                       const platform::Value& item);
void CD_addObject(const ObjectPtr& object, const ObjectPtr& related,
                  const platform::NSRelationshipDescription& relationship);

// ---- reading the data (NSObject, NSString, NSNumber) ----
// The key path under which the data holds the attribute's value, or nullopt.
std::optional<std::string> CD_lookupKeyForAttribute(const platform::Value& data,
                                                    const platform::NSAttributeDescription& attribute);
std::string CD_lookupKeyForRelationship(const platform::NSRelationshipDescription& relationship);
platform::Value CD_relatedValueForRelationship(const platform::Value& item,
                                               const platform::NSRelationshipDescription& relationship);

// ---- descriptions ----
const platform::NSAttributeDescription* CD_primaryAttributeToRelateBy(const platform::NSEntityDescription& entity);
std::string CD_primaryKey(const platform::NSRelationshipDescription& relationship);
ObjectPtr CD_createInstanceInContext(const platform::NSEntityDescription& entity, const ContextPtr& context);
platform::Value CD_valueForKeyPath(const platform::NSAttributeDescription& attribute, const std::string& keyPath,
                                   const platform::Value& data);

// ---- NSString / colours ----
std::string CD_capitalizedFirstCharacterString(const std::string& text);
// A colour the import makes: red, green, blue and alpha from 0 to 1. A plain value, so that the
// object store needs no UI toolkit; a screen makes its UIColor from the components.
class CDColor : public platform::Object {
 public:
  CDColor(double red, double green, double blue, double alpha) : red_(red), green_(green), blue_(blue), alpha_(alpha) {}
  void getRed(double* red, double* green, double* blue, double* alpha) const {
    if (red) *red = red_;
    if (green) *green = green_;
    if (blue) *blue = blue_;
    if (alpha) *alpha = alpha_;
  }
  std::string className() const override { return "CDColor"; }
  std::string description() const override;
  bool isEqual(const platform::Object& other) const override;

 private:
  double red_, green_, blue_, alpha_;
};

// "rgba(255, 0, 0, 1)": red, green and blue over 255, alpha as given; missing components are 0
// and a text without the "rgba" prefix gives the clear colour (all components 0).
platform::Value CD_colorFromString(const std::string& text);
