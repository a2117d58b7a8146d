/*
 * Builds view trees from JSON layout files. `instantiate` finds the file (preferring a "-568h"
 * variant on a 568-point-high screen) and reads it; `instantiateWithText` parses it and runs
 * `Loader`. `Loader` works in two passes. First it makes every view recursively from a class-name
 * factory table (which `registerClass` can extend) and applies its properties through
 * `setLayoutValue`. Then, once every id is known, it connects outlets, delegates and actions, and
 * calls `awakeFromNib` on each view. The `layout` readers convert JSON values into geometry,
 * colours, fonts, images and enum or bit values for the views' `setLayoutValue` overrides.
 */
#include "platform/uikit/UINib.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/JSONSerialization.h"
#include "platform/foundation/Strings.h"
#include "platform/graphics/Screen.h"
#include "platform/uikit/UIActivityIndicatorView.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIFont.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UILog.h"
#include "platform/uikit/UIPickerView.h"
#include "platform/uikit/UISegmentedControl.h"
#include "platform/uikit/UISwitch.h"
#include "platform/uikit/UITextField.h"
#include "platform/uikit/UITextView.h"
#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UITableView.h"

namespace platform {

namespace {

// The table is built once, on first use, from the platform's built-in classes. `registerClass` can
// add entries or replace them by name, so every access happens under `g_classesMutex`.
std::map<std::string, UINib::Factory>& classes() {
  static std::map<std::string, UINib::Factory> table = [] {
    std::map<std::string, UINib::Factory> t;
    t["UIView"] = [] { return std::make_shared<UIView>(); };
    t["UIControl"] = [] { return std::make_shared<UIControl>(); };
    t["UIImageView"] = [] { return std::make_shared<UIImageView>(); };
    t["UILabel"] = [] { return std::make_shared<UILabel>(); };
    t["UIButton"] = [] { return std::make_shared<UIButton>(); };
    t["UITextField"] = [] { return std::make_shared<UITextField>(); };
    t["UITextView"] = [] { return std::make_shared<UITextView>(); };
    t["UIActivityIndicatorView"] = [] { return std::make_shared<UIActivityIndicatorView>(); };
    t["UISegmentedControl"] = [] { return std::make_shared<UISegmentedControl>(); };
    t["UISwitch"] = [] { return std::make_shared<UISwitch>(); };
    t["UIPickerView"] = [] { return std::make_shared<UIPickerView>(); };
    t["UIScrollView"] = [] { return std::make_shared<UIScrollView>(); };
    t["UITableView"] = [] { return std::make_shared<UITableView>(CGRectZero, UITableViewStyle::Plain); };
    t["UITableViewCell"] = [] { return std::make_shared<UITableViewCell>(); };
    return t;
  }();
  return table;
}

std::mutex g_classesMutex;

// Returns 0 for a name that is not in the table; `connect` treats 0 as an unknown event.
UIControlEvents eventNamed(const std::string& name) {
  static const std::map<std::string, UIControlEvents> names = {
      {"touchDown", UIControlEventTouchDown},
      {"touchDownRepeat", UIControlEventTouchDownRepeat},
      {"touchDragInside", UIControlEventTouchDragInside},
      {"touchDragOutside", UIControlEventTouchDragOutside},
      {"touchUpInside", UIControlEventTouchUpInside},
      {"touchUpOutside", UIControlEventTouchUpOutside},
      {"touchCancel", UIControlEventTouchCancel},
      {"valueChanged", UIControlEventValueChanged},
      {"editingDidBegin", UIControlEventEditingDidBegin},
      {"editingChanged", UIControlEventEditingChanged},
      {"editingDidEnd", UIControlEventEditingDidEnd},
      {"editingDidEndOnExit", UIControlEventEditingDidEndOnExit}};
  auto it = names.find(name);
  return it == names.end() ? 0 : it->second;
}

// Keys of an object entry that are not properties.
bool reserved(const std::string& key) {
  // These keys are consumed by `make` or `connect`. They are never passed to `setLayoutValue`.
  return key == "class" || key == "id" || key == "outlet" || key == "outlets" || key == "actions" ||
         key == "subviews" || key == "delegate" || key == "dataSource";
}

// Pairs a made view with its dictionary entry so that the second pass can read the entry's
// connections. `entry` points into the parsed document, which `instantiateWithText` keeps alive
// for the whole load.
struct Made {
  std::shared_ptr<UIView> view;
  const Dictionary* entry;
};

class Loader {
 public:
  Loader(UIResponder* owner, std::string* error) : owner_(owner), error_(error) {}

  // The root may be a bare array or a dictionary holding an "objects" array. All views are made
  // before any connection is made, so an outlet can name an id that appears later in the file. Any
  // failure returns an empty list.
  std::vector<std::shared_ptr<Object>> load(const Value& root) {
    const Array* objects = root.asArray();
    if (!objects && root.isDictionary()) objects = root["objects"].asArray();
    if (!objects) return fail("no \"objects\" array");
    std::vector<std::shared_ptr<Object>> top;
    for (auto& o : *objects) {
      auto v = make(o, nullptr);
      if (!v) return {};
      top.push_back(v);
    }
    for (auto& m : made_)
      if (!connect(m)) return {};
    for (auto& m : made_) m.view->awakeFromNib();
    return top;
  }

 private:
  // Only the first message is kept, because it is written only while the string is still empty.
  // `instantiateWithText` clears the string before loading.
  std::vector<std::shared_ptr<Object>> fail(const std::string& why) {
    if (error_ && error_->empty()) *error_ = why;
    return {};
  }

  std::shared_ptr<UIView> make(const Value& entryValue, const std::shared_ptr<UIView>& parent) {
    const Dictionary* entry = entryValue.asDictionary();
    if (!entry) {
      fail("an object that is not a dictionary");
      return nullptr;
    }
    // An entry without a string "class" becomes a plain `UIView`.
    std::string cls = entry->get("class").isString() ? *entry->get("class").asString() : "UIView";
    UINib::Factory factory;
    {
      std::lock_guard lock(g_classesMutex);
      auto it = classes().find(cls);
      // The factory is copied out while the lock is held, so the view is built after the lock is
      // released.
      if (it != classes().end()) factory = it->second;
    }
    if (!factory) {
      fail("unknown class \"" + cls + "\"");
      return nullptr;
    }
    auto view = factory();
    if (!view) {
      fail("class \"" + cls + "\" made no view");
      return nullptr;
    }
    // If two entries share an id, the later one replaces the earlier one in `ids_`.
    if (auto* id = entry->get("id").asString()) ids_[*id] = view;
    // The frame first: masks of subviews work against it.
    if (const Value* f = entry->find("frame")) view->setLayoutValue("frame", *f);
    // A property the view does not accept is only logged, never treated as an error.
    for (auto& [key, value] : *entry) {
      if (reserved(key) || key == "frame") continue;
      if (!view->setLayoutValue(key, value)) layout::warnUnknown(view->className(), key);
    }
    // Each view is recorded before its subviews, so `made_` is in pre-order and parents are
    // connected and woken before their children.
    made_.push_back({view, entry});
    if (const Array* subs = entry->get("subviews").asArray()) {
      for (auto& s : *subs) {
        auto sub = make(s, view);
        // A failure anywhere below a view aborts the whole tree.
        if (!sub) return nullptr;
        view->addSubview(sub);
      }
    } else if (entry->contains("subviews")) {
      fail("\"subviews\" of a " + cls + " is not an array");
      return nullptr;
    }
    (void)parent;
    return view;
  }

  // "owner" or an id of this file.
  std::shared_ptr<Object> resolve(const std::string& ref) {
    // The owner resolves only if it is held by a `shared_ptr`; otherwise, or when there is no
    // owner, the reference is null and the caller reports a failure.
    if (ref == "owner") return owner_ ? owner_->weak_from_this().lock() : nullptr;
    auto it = ids_.find(ref);
    return it == ids_.end() ? nullptr : it->second;
  }

  UIResponder* resolveResponder(const std::string& ref) {
    if (ref == "owner") return owner_;
    auto it = ids_.find(ref);
    return it == ids_.end() ? nullptr : it->second.get();
  }

  // The target must expose bindings with a setter of that name, and that setter must accept the
  // value's type; otherwise the load fails with a message naming the target.
  bool setOutlet(UIResponder* target, const std::string& name, const std::shared_ptr<Object>& value,
                 const std::string& targetName) {
    const UINibBindings* b = target ? target->nibBindingsIfAny() : nullptr;
    const UINibBindings::Setter* setter = b ? b->findOutlet(name) : nullptr;
    if (!setter) {
      fail("no outlet \"" + name + "\" on " + targetName);
      return false;
    }
    if (!(*setter)(value)) {
      fail("outlet \"" + name + "\" of " + targetName + " does not take a " + (value ? value->className() : "null"));
      return false;
    }
    return true;
  }

  bool connect(const Made& m) {
    const Dictionary& e = *m.entry;
    // Outlets of the owner pointing at this object.
    const Value& outlet = e.get("outlet");
    std::vector<std::string> names;
    // "outlet" may be a single name or an array of names. Entries in the array that are not
    // strings are skipped.
    if (auto* s = outlet.asString()) names.push_back(*s);
    if (auto* a = outlet.asArray())
      for (auto& v : *a)
        if (auto* s = v.asString()) names.push_back(*s);
    for (auto& n : names)
      if (!setOutlet(owner_, n, m.view, "the owner")) return false;
    // This object's own outlets.
    if (auto* outs = e.get("outlets").asDictionary()) {
      for (auto& [name, ref] : *outs) {
        auto* r = ref.asString();
        auto target = r ? resolve(*r) : nullptr;
        if (!target) {
          fail("outlet \"" + name + "\" refers to \"" + (r ? *r : std::string("?")) + "\", which is not in the file");
          return false;
        }
        if (!setOutlet(m.view.get(), name, target, m.view->className())) return false;
      }
    }
    // A delegate or data source is handed to the view as an object `Value`. The view's
    // `setLayoutValue` decides whether it fits, and a false return fails the load.
    for (const char* key : {"delegate", "dataSource"}) {
      if (auto* r = e.get(key).asString()) {
        auto target = resolve(*r);
        if (!target || !m.view->setLayoutValue(key, Value(target))) {
          fail(std::string(key) + " \"" + *r + "\" cannot be connected to a " + m.view->className());
          return false;
        }
      }
    }
    if (auto* actions = e.get("actions").asArray()) {
      auto control = std::dynamic_pointer_cast<UIControl>(m.view);
      for (auto& a : *actions) {
        auto* event = a["event"].asString();
        auto* action = a["action"].asString();
        // An action without "event" fires on touchUpInside, and one without "target" goes to the
        // owner.
        std::string targetRef = a["target"].isString() ? *a["target"].asString() : "owner";
        UIControlEvents events = event ? eventNamed(*event) : UIControlEventTouchUpInside;
        if (!control || !action || events == 0) {
          fail("an action of a " + m.view->className() + " is not a control action with a known event");
          return false;
        }
        UIResponder* target = resolveResponder(targetRef);
        const UINibBindings* b = target ? target->nibBindingsIfAny() : nullptr;
        const UINibBindings::Action* found = b ? b->findAction(*action) : nullptr;
        if (!found) {
          fail("no action \"" + *action + "\" on " + targetRef);
          return false;
        }
        // The action is copied into the closure, and the `UIEvent` argument is dropped because
        // bindings take only the sender.
        UINibBindings::Action call = *found;
        control->addTarget(
            target, [call](const std::shared_ptr<UIControl>& sender, UIEvent*) { call(sender); }, events);
      }
    }
    return true;
  }

  UIResponder* owner_;
  std::string* error_;
  std::map<std::string, std::shared_ptr<UIView>> ids_;
  std::vector<Made> made_;
};

}  // namespace

std::optional<std::string> UINib::pathForLayout(const std::string& name) {
  // Empty names and names containing "/" or ".." are rejected, so a name can only pick a file
  // inside the layouts folder.
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) return std::nullopt;
  Bundle& bundle = Bundle::mainBundle();
  if (UIScreen::mainScreen().bounds().size.height == 568)
    if (auto p = bundle.pathForResource(name + "-568h", "json", "layouts")) return p;
  return bundle.pathForResource(name, "json", "layouts");
}

std::vector<std::shared_ptr<Object>> UINib::instantiate(const std::string& name, UIResponder* owner,
                                                        std::string* error) {
  auto path = pathForLayout(name);
  if (!path) {
    if (error) *error = "no layout file named \"" + name + "\"";
    return {};
  }
  // This sets `error` directly because `instantiateWithText` has not run yet.
  auto data = FileManager::defaultManager().contentsAtPath(*path);
  if (!data) {
    if (error) *error = "cannot read " + *path;
    return {};
  }
  return instantiateWithText(std::string(data->begin(), data->end()), owner, error);
}

std::vector<std::shared_ptr<Object>> UINib::instantiateWithText(const std::string& json, UIResponder* owner,
                                                                std::string* error) {
  std::string local;
  std::string* err = error ? error : &local;
  err->clear();
  Data bytes(json.begin(), json.end());
  auto root = JSONSerialization::JSONObjectWithData(bytes);
  if (!root) {
    *err = "not JSON";
    return {};
  }
  Loader loader(owner, err);
  auto objects = loader.load(*root);
  // Any recorded failure makes the result empty, even if some objects were already made.
  if (!err->empty()) return {};
  return objects;
}

void UINib::registerClass(const std::string& name, Factory factory) {
  std::lock_guard lock(g_classesMutex);
  classes()[name] = std::move(factory);
}

// ---------------------------------------------------------------- property readers

namespace layout {

std::optional<double> number(const Value& v) {
  if (v.isNumber() || v.isDecimal()) return v.doubleValue();
  return std::nullopt;
}

std::optional<bool> boolean(const Value& v) {
  if (v.isNumber()) return v.boolValue();
  return std::nullopt;
}

std::optional<std::string> string(const Value& v) {
  if (auto* s = v.asString()) return *s;
  return std::nullopt;
}

namespace {
// Succeeds only for an array of exactly `n` elements that all pass `isNumber`.
std::optional<std::vector<double>> numbers(const Value& v, std::size_t n) {
  const Array* a = v.asArray();
  if (!a || a->size() != n) return std::nullopt;
  std::vector<double> out;
  for (auto& x : *a) {
    if (!x.isNumber()) return std::nullopt;
    out.push_back(x.doubleValue());
  }
  return out;
}
}  // namespace

// Reads either [x, y, width, height] or a string in `CGRectFromString` form.
std::optional<CGRect> rect(const Value& v) {
  if (auto n = numbers(v, 4)) return CGRectMake((*n)[0], (*n)[1], (*n)[2], (*n)[3]);
  if (auto* s = v.asString()) return CGRectFromString(*s);
  return std::nullopt;
}

std::optional<CGPoint> point(const Value& v) {
  if (auto n = numbers(v, 2)) return CGPointMake((*n)[0], (*n)[1]);
  if (auto* s = v.asString()) return CGPointFromString(*s);
  return std::nullopt;
}

std::optional<CGSize> size(const Value& v) {
  if (auto n = numbers(v, 2)) return CGSizeMake((*n)[0], (*n)[1]);
  if (auto* s = v.asString()) return CGSizeFromString(*s);
  return std::nullopt;
}

std::optional<UIEdgeInsets> insets(const Value& v) {
  if (auto n = numbers(v, 4)) return UIEdgeInsetsMake((*n)[0], (*n)[1], (*n)[2], (*n)[3]);
  return std::nullopt;
}

// Four numbers are read as red, green, blue and alpha; three numbers get alpha 1. A dictionary
// without "white" gives null.
std::shared_ptr<UIColor> color(const Value& v) {
  if (auto n = numbers(v, 4)) return UIColor::colorWithRed((*n)[0], (*n)[1], (*n)[2], (*n)[3]);
  if (auto n = numbers(v, 3)) return UIColor::colorWithRed((*n)[0], (*n)[1], (*n)[2], 1);
  if (auto* d = v.asDictionary()) {
    if (d->contains("white"))
      return UIColor::colorWithWhite(d->get("white").doubleValue(),
                                     d->contains("alpha") ? d->get("alpha").doubleValue() : 1);
    return nullptr;
  }
  auto* s = v.asString();
  if (!s) return nullptr;
  if (!s->empty() && (*s)[0] == '#') {
    std::string hex = s->substr(1);
    if (hex.size() != 6 && hex.size() != 8) return nullptr;
    for (char c : hex)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return nullptr;
    // Each pair of hex digits becomes a fraction of 255. For example, "#FF8000" gives red 1, green
    // 128/255 ≈ 0.502, blue 0, and alpha 1 because there are only six digits.
    auto byte = [&](std::size_t i) { return std::strtol(hex.substr(i, 2).c_str(), nullptr, 16) / 255.0; };
    return UIColor::colorWithRed(byte(0), byte(2), byte(4), hex.size() == 8 ? byte(6) : 1);
  }
  return UIColor::colorNamed(*s);
}

std::shared_ptr<UIFont> font(const Value& v) {
  std::string name;
  double size = 17;
  if (auto* d = v.asDictionary()) {
    if (auto* n = d->get("name").asString()) name = *n;
    if (d->get("size").isNumber()) size = d->get("size").doubleValue();
  } else if (auto* s = v.asString()) {
    // The string is split at the last space, so "HelveticaNeue-Light 15" gives that name at size
    // 15. With no space, the whole string is the name and the size stays 17. A size word that is
    // not numeric is read by `strtod` as 0.
    auto space = s->rfind(' ');
    name = space == std::string::npos ? *s : s->substr(0, space);
    if (space != std::string::npos) size = std::strtod(s->c_str() + space + 1, nullptr);
  } else {
    return nullptr;
  }
  if (name == "system" || name.empty()) return UIFont::systemFontOfSize(size);
  if (name == "boldSystem") return UIFont::boldSystemFontOfSize(size);
  if (name == "italicSystem") return UIFont::italicSystemFontOfSize(size);
  return UIFont::fontWithName(name, size);
}

std::shared_ptr<UIImage> image(const Value& v) {
  auto* s = v.asString();
  if (!s || s->empty()) return nullptr;
  return UIImage::imageNamed(*s);
}

std::optional<int> enumValue(const Value& v, const std::vector<std::pair<const char*, int>>& names) {
  // A number is returned without checking it against the table; callers such as `textAlignment`
  // check the range themselves.
  if (v.isNumber()) return v.intValue();
  if (auto* s = v.asString())
    for (auto& [n, value] : names)
      if (*s == n) return value;
  return std::nullopt;
}

std::optional<unsigned> bits(const Value& v, const std::vector<std::pair<const char*, unsigned>>& names) {
  // Besides a raw number, this accepts one name or an array of names. Every name must match an
  // entry, and all the matched bits are ORed together. With names {"a", 1} and {"b", 2}, ["a",
  // "b"] gives 3, while ["a", "c"] fails as a whole.
  if (v.isNumber()) return static_cast<unsigned>(v.longLongValue());
  std::vector<Value> parts;
  if (auto* a = v.asArray()) parts.assign(a->begin(), a->end());
  else if (v.isString()) parts.push_back(v);
  else return std::nullopt;
  unsigned out = 0;
  for (auto& p : parts) {
    auto* s = p.asString();
    if (!s) return std::nullopt;
    bool found = false;
    for (auto& [n, bit] : names)
      if (*s == n) {
        out |= bit;
        found = true;
      }
    if (!found) return std::nullopt;
  }
  return out;
}

std::optional<NSTextAlignment> textAlignment(const Value& v) {
  auto e = enumValue(v, {{"left", 0}, {"center", 1}, {"right", 2}, {"justified", 3}, {"natural", 4}});
  // Numbers outside 0 to 4 are rejected, so only the five listed alignments can be produced.
  if (!e || *e < 0 || *e > 4) return std::nullopt;
  return static_cast<NSTextAlignment>(*e);
}

std::optional<NSLineBreakMode> lineBreakMode(const Value& v) {
  auto e = enumValue(v, {{"wordWrap", 0},
                         {"charWrap", 1},
                         {"clip", 2},
                         {"headTruncation", 3},
                         {"tailTruncation", 4},
                         {"middleTruncation", 5}});
  if (!e || *e < 0 || *e > 5) return std::nullopt;
  return static_cast<NSLineBreakMode>(*e);
}

std::optional<unsigned long> controlState(const Value& v) {
  // Unlike the alignment and line-break readers, a numeric state is passed through without any
  // range check.
  auto e = enumValue(v, {{"normal", 0}, {"highlighted", 1}, {"disabled", 2}, {"selected", 4}});
  if (!e) return std::nullopt;
  return static_cast<unsigned long>(*e);
}

void warnUnknown(const std::string& className, const std::string& key) {
  UIKitLog("[" + className + "] ignores layout property \"" + key + "\"");
}

}  // namespace layout

}  // namespace platform
