/*
 * Maps property names to pairs of blocks that read and write one value of an object as up to four
 * doubles, with a per-property threshold. A static table, built once on first use, holds one row
 * per built-in name; each row's blocks cast the object to the class they need and do nothing when
 * the cast fails. propertyWithName looks in a name-keyed cache first, then scans the table and
 * caches what it makes, so a built-in name always yields the same shared object. Other names yield
 * nullptr, or a fresh uncached property that a caller-supplied initializer fills in.
 */
#include "kinetic/KinAnimatableProperty.h"

#include <cstdio>
#include <map>
#include <vector>

#include "kinetic/KinLayerExtras.h"
#include "platform/quartz/CALayer.h"
#include "platform/quartz/CAShapeLayer.h"
#include "platform/uikit/NSLayoutConstraint.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UINavigationBar.h"
#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UIView.h"

using namespace platform;

namespace {

// The layer of a layer, or of a view (so that layer properties also reach a view's layer).
CALayer* layerOf(Object& o) {
  if (auto* l = dynamic_cast<CALayer*>(&o)) return l;
  // For a view, the layer's raw pointer is taken from the view's shared pointer without holding a
  // reference of its own.
  if (auto* v = dynamic_cast<UIView*>(&o)) return v->layer().get();
  // Any other object yields nullptr, and the layer rows then neither read nor write, leaving the
  // values array as the caller filled it.
  return nullptr;
}

// One table entry: the name propertyWithName matches, the type-erased read and write blocks over
// four doubles, and the threshold copied unchanged into the property.
struct Row {
  const char* name;
  KinAnimatableProperty::ReadBlock read;
  KinAnimatableProperty::WriteBlock write;
  double threshold;
};

// Rows on an object of class T, from a getter that fills the values and a setter that takes them.
template <class T, class Get, class Set>
Row row(const char* name, Get get, Set set, double threshold) {
  // Both blocks check the object's dynamic type on every call; an object of another class is left
  // untouched, and a read then leaves the values array as it was.
  return Row{name,
             [get](Object& o, double v[4]) {
               if (auto* t = dynamic_cast<T*>(&o)) get(*t, v);
             },
             [set](Object& o, const double v[4]) {
               if (auto* t = dynamic_cast<T*>(&o)) set(*t, v);
             },
             threshold};
}

// Like row, but resolves through layerOf, so one row serves both a CALayer and the layer of a
// UIView.
template <class Get, class Set>
Row layerRow(const char* name, Get get, Set set, double threshold) {
  return Row{name,
             [get](Object& o, double v[4]) {
               if (auto* l = layerOf(o)) get(*l, v);
             },
             [set](Object& o, const double v[4]) {
               if (auto* l = layerOf(o)) set(*l, v);
             },
             threshold};
}

// Layer rows that act on the layer of a view.
template <class Get, class Set>
Row viewLayerRow(const char* name, Get get, Set set, double threshold) {
  // Only views match: a bare CALayer fails the UIView cast, so these rows do nothing on it, unlike
  // the rows of the same name without the view. prefix.
  return row<UIView>(
      name, [get](UIView& view, double v[4]) { get(*view.layer(), v); },
      [set](UIView& view, const double v[4]) { set(*view.layer(), v); }, threshold);
}

// The overloads let the same lambda shape read the optional CGColor of layers and the shared
// UIColor of views into four RGBA components.
void getColor(const std::optional<CGColor>& c, double v[4]) { KinCGColorGetRGBAComponents(c, v); }
void getColor(const std::shared_ptr<UIColor>& c, double v[4]) { KinUIColorGetRGBAComponents(c.get(), v); }

// The scale accessors are named once because the layer rows and the view.scale rows share them.
const auto getScaleX = [](CALayer& l, double v[4]) { v[0] = KinLayerGetScaleX(&l); };
const auto setScaleX = [](CALayer& l, const double v[4]) { KinLayerSetScaleX(&l, v[0]); };
const auto getScaleY = [](CALayer& l, double v[4]) { v[0] = KinLayerGetScaleY(&l); };
const auto setScaleY = [](CALayer& l, const double v[4]) { KinLayerSetScaleY(&l, v[0]); };
// Only v[0] and v[1] are filled; v[2] and v[3] keep whatever the caller put there.
const auto getScaleXY = [](CALayer& l, double v[4]) {
  CGPoint p = KinLayerGetScaleXY(&l);
  v[0] = p.x, v[1] = p.y;
};
const auto setScaleXY = [](CALayer& l, const double v[4]) { KinLayerSetScaleXY(&l, CGPointMake(v[0], v[1])); };

// Row order here is the order builtInNames reports, and names must be unique, since
// propertyWithName takes the first row whose name matches.
std::vector<Row> makeTable() {
  std::vector<Row> t;
  t.push_back(layerRow(
      "backgroundColor", [](CALayer& l, double v[4]) { getColor(l.backgroundColor(), v); },
      [](CALayer& l, const double v[4]) { l.setBackgroundColor(KinCGColorRGBACreate(v)); }, 0.01));
  // Bounds use all four slots as origin x, origin y, width and height; point-sized rows use a
  // threshold of 1, and colors and fractions use 0.01 or 0.005.
  t.push_back(layerRow(
      "bounds",
      [](CALayer& l, double v[4]) {
        CGRect b = l.bounds();
        v[0] = b.origin.x, v[1] = b.origin.y, v[2] = b.size.width, v[3] = b.size.height;
      },
      [](CALayer& l, const double v[4]) { l.setBounds(CGRectMake(v[0], v[1], v[2], v[3])); }, 1));
  t.push_back(layerRow(
      "cornerRadius", [](CALayer& l, double v[4]) { v[0] = l.cornerRadius(); },
      [](CALayer& l, const double v[4]) { l.setCornerRadius(v[0]); }, 0.01));
  t.push_back(layerRow(
      "borderWidth", [](CALayer& l, double v[4]) { v[0] = l.borderWidth(); },
      [](CALayer& l, const double v[4]) { l.setBorderWidth(v[0]); }, 0.01));
  t.push_back(layerRow(
      "borderColor", [](CALayer& l, double v[4]) { getColor(l.borderColor(), v); },
      [](CALayer& l, const double v[4]) { l.setBorderColor(KinCGColorRGBACreate(v)); }, 0.01));
  t.push_back(layerRow(
      "position", [](CALayer& l, double v[4]) { v[0] = l.position().x, v[1] = l.position().y; },
      [](CALayer& l, const double v[4]) { l.setPosition(CGPointMake(v[0], v[1])); }, 1));
  // The single-axis setters read the current position and keep the other coordinate, so writing
  // positionX never changes y and positionY never changes x.
  t.push_back(layerRow(
      "positionX", [](CALayer& l, double v[4]) { v[0] = l.position().x; },
      [](CALayer& l, const double v[4]) { l.setPosition(CGPointMake(v[0], l.position().y)); }, 1));
  t.push_back(layerRow(
      "positionY", [](CALayer& l, double v[4]) { v[0] = l.position().y; },
      [](CALayer& l, const double v[4]) { l.setPosition(CGPointMake(l.position().x, v[0])); }, 1));
  t.push_back(layerRow(
      "opacity", [](CALayer& l, double v[4]) { v[0] = l.opacity(); },
      [](CALayer& l, const double v[4]) { l.setOpacity(v[0]); }, 0.01));
  t.push_back(layerRow("scaleX", getScaleX, setScaleX, 0.005));
  t.push_back(layerRow("scaleY", getScaleY, setScaleY, 0.005));
  t.push_back(layerRow("scaleXY", getScaleXY, setScaleXY, 0.005));
  t.push_back(layerRow(
      "subscaleXY",
      [](CALayer& l, double v[4]) {
        CGPoint p = KinLayerGetSubScaleXY(&l);
        v[0] = p.x, v[1] = p.y;
      },
      [](CALayer& l, const double v[4]) { KinLayerSetSubScaleXY(&l, CGPointMake(v[0], v[1])); }, 0.005));
  t.push_back(layerRow(
      "translationX", [](CALayer& l, double v[4]) { v[0] = KinLayerGetTranslationX(&l); },
      [](CALayer& l, const double v[4]) { KinLayerSetTranslationX(&l, v[0]); }, 1));
  t.push_back(layerRow(
      "translationY", [](CALayer& l, double v[4]) { v[0] = KinLayerGetTranslationY(&l); },
      [](CALayer& l, const double v[4]) { KinLayerSetTranslationY(&l, v[0]); }, 1));
  t.push_back(layerRow(
      "translationZ", [](CALayer& l, double v[4]) { v[0] = KinLayerGetTranslationZ(&l); },
      [](CALayer& l, const double v[4]) { KinLayerSetTranslationZ(&l, v[0]); }, 1));
  t.push_back(layerRow(
      "translationXY",
      [](CALayer& l, double v[4]) {
        CGPoint p = KinLayerGetTranslationXY(&l);
        v[0] = p.x, v[1] = p.y;
      },
      [](CALayer& l, const double v[4]) { KinLayerSetTranslationXY(&l, CGPointMake(v[0], v[1])); }, 1));
  t.push_back(layerRow(
      "subtranslationX", [](CALayer& l, double v[4]) { v[0] = KinLayerGetSubTranslationX(&l); },
      [](CALayer& l, const double v[4]) { KinLayerSetSubTranslationX(&l, v[0]); }, 1));
  t.push_back(layerRow(
      "subtranslationY", [](CALayer& l, double v[4]) { v[0] = KinLayerGetSubTranslationY(&l); },
      [](CALayer& l, const double v[4]) { KinLayerSetSubTranslationY(&l, v[0]); }, 1));
  t.push_back(layerRow(
      "subtranslationZ", [](CALayer& l, double v[4]) { v[0] = KinLayerGetSubTranslationZ(&l); },
      [](CALayer& l, const double v[4]) { KinLayerSetSubTranslationZ(&l, v[0]); }, 1));
  t.push_back(layerRow(
      "subtranslationXY",
      [](CALayer& l, double v[4]) {
        CGPoint p = KinLayerGetSubTranslationXY(&l);
        v[0] = p.x, v[1] = p.y;
      },
      [](CALayer& l, const double v[4]) { KinLayerSetSubTranslationXY(&l, CGPointMake(v[0], v[1])); }, 1));
  t.push_back(layerRow(
      "zPosition", [](CALayer& l, double v[4]) { v[0] = l.zPosition(); },
      [](CALayer& l, const double v[4]) { l.setZPosition(v[0]); }, 1));
  // Unlike bounds, size writes only width and height and keeps the origin; for example {30, 40} on
  // bounds {5, 5, 10, 10} gives {5, 5, 30, 40}.
  t.push_back(layerRow(
      "size", [](CALayer& l, double v[4]) { v[0] = l.bounds().size.width, v[1] = l.bounds().size.height; },
      [](CALayer& l, const double v[4]) {
        if (v[0] < 0 || v[1] < 0) return;  // a negative side is not written
        CGRect b = l.bounds();
        l.setBounds(CGRectMake(b.origin.x, b.origin.y, v[0], v[1]));
      },
      1));
  // The plain name rotation is the Z-axis rotation.
  t.push_back(layerRow(
      "rotation", [](CALayer& l, double v[4]) { v[0] = KinLayerGetRotationZ(&l); },
      [](CALayer& l, const double v[4]) { KinLayerSetRotationZ(&l, v[0]); }, 0.01));
  t.push_back(layerRow(
      "rotationY", [](CALayer& l, double v[4]) { v[0] = KinLayerGetRotationY(&l); },
      [](CALayer& l, const double v[4]) { KinLayerSetRotationY(&l, v[0]); }, 0.01));
  t.push_back(layerRow(
      "rotationX", [](CALayer& l, double v[4]) { v[0] = KinLayerGetRotationX(&l); },
      [](CALayer& l, const double v[4]) { KinLayerSetRotationX(&l, v[0]); }, 0.01));
  t.push_back(layerRow(
      "shadowColor", [](CALayer& l, double v[4]) { getColor(l.shadowColor(), v); },
      [](CALayer& l, const double v[4]) { l.setShadowColor(KinCGColorRGBACreate(v)); }, 0.01));
  // The offset is a size, so v[0] is its width and v[1] its height.
  t.push_back(layerRow(
      "shadowOffset", [](CALayer& l, double v[4]) { v[0] = l.shadowOffset().width, v[1] = l.shadowOffset().height; },
      [](CALayer& l, const double v[4]) { l.setShadowOffset(CGSizeMake(v[0], v[1])); }, 0.01));
  t.push_back(layerRow(
      "shadowOpacity", [](CALayer& l, double v[4]) { v[0] = l.shadowOpacity(); },
      [](CALayer& l, const double v[4]) { l.setShadowOpacity(v[0]); }, 0.01));
  t.push_back(layerRow(
      "shadowRadius", [](CALayer& l, double v[4]) { v[0] = l.shadowRadius(); },
      [](CALayer& l, const double v[4]) { l.setShadowRadius(v[0]); }, 0.01));
  // Shape-layer rows cast the object itself, so a view, or a layer that is not a CAShapeLayer,
  // leaves them inert.
  t.push_back(row<CAShapeLayer>(
      "shapeLayer.strokeStart", [](CAShapeLayer& l, double v[4]) { v[0] = l.strokeStart(); },
      [](CAShapeLayer& l, const double v[4]) { l.setStrokeStart(v[0]); }, 0.01));
  t.push_back(row<CAShapeLayer>(
      "shapeLayer.strokeEnd", [](CAShapeLayer& l, double v[4]) { v[0] = l.strokeEnd(); },
      [](CAShapeLayer& l, const double v[4]) { l.setStrokeEnd(v[0]); }, 0.01));
  t.push_back(row<CAShapeLayer>(
      "shapeLayer.strokeColor", [](CAShapeLayer& l, double v[4]) { getColor(l.strokeColor(), v); },
      [](CAShapeLayer& l, const double v[4]) { l.setStrokeColor(KinCGColorRGBACreate(v)); }, 0.01));
  t.push_back(row<NSLayoutConstraint>(
      "layoutConstraint.constant", [](NSLayoutConstraint& c, double v[4]) { v[0] = c.constant(); },
      [](NSLayoutConstraint& c, const double v[4]) { c.setConstant(v[0]); }, 0.01));
  t.push_back(row<UIView>(
      "view.alpha", [](UIView& view, double v[4]) { v[0] = view.alpha(); },
      [](UIView& view, const double v[4]) { view.setAlpha(v[0]); }, 0.01));
  t.push_back(row<UIView>(
      "view.backgroundColor", [](UIView& view, double v[4]) { getColor(view.backgroundColor(), v); },
      [](UIView& view, const double v[4]) { view.setBackgroundColor(KinUIColorRGBACreate(v)); }, 0.01));
  t.push_back(row<UIView>(
      "view.center", [](UIView& view, double v[4]) { v[0] = view.center().x, v[1] = view.center().y; },
      [](UIView& view, const double v[4]) { view.setCenter(CGPointMake(v[0], v[1])); }, 1));
  t.push_back(row<UIView>(
      "view.frame",
      [](UIView& view, double v[4]) {
        CGRect f = view.frame();
        v[0] = f.origin.x, v[1] = f.origin.y, v[2] = f.size.width, v[3] = f.size.height;
      },
      [](UIView& view, const double v[4]) { view.setFrame(CGRectMake(v[0], v[1], v[2], v[3])); }, 1));
  // These reuse the layer scale accessors, applied to the view's layer.
  t.push_back(viewLayerRow("view.scaleX", getScaleX, setScaleX, 0.005));
  t.push_back(viewLayerRow("view.scaleY", getScaleY, setScaleY, 0.005));
  t.push_back(viewLayerRow("view.scaleXY", getScaleXY, setScaleXY, 0.005));
  t.push_back(row<UIScrollView>(
      "scrollView.contentOffset",
      [](UIScrollView& s, double v[4]) { v[0] = s.contentOffset().x, v[1] = s.contentOffset().y; },
      [](UIScrollView& s, const double v[4]) { s.setContentOffset(CGPointMake(v[0], v[1]), false); }, 1));
  t.push_back(row<UIScrollView>(
      "scrollView.contentSize",
      [](UIScrollView& s, double v[4]) { v[0] = s.contentSize().width, v[1] = s.contentSize().height; },
      [](UIScrollView& s, const double v[4]) { s.setContentSize(CGSizeMake(v[0], v[1])); }, 1));
  t.push_back(row<UIScrollView>(
      "scrollView.zoomScale", [](UIScrollView& s, double v[4]) { v[0] = s.zoomScale(); },
      [](UIScrollView& s, const double v[4]) { s.setZoomScale(v[0]); }, 0.005));
  t.push_back(row<UINavigationBar>(
      "navigationBar.barTintColor", [](UINavigationBar& b, double v[4]) { getColor(b.barTintColor(), v); },
      [](UINavigationBar& b, const double v[4]) { b.setBarTintColor(KinUIColorRGBACreate(v)); }, 0.01));
  t.push_back(row<UILabel>(
      "label.textColor", [](UILabel& l, double v[4]) { getColor(l.textColor(), v); },
      [](UILabel& l, const double v[4]) { l.setTextColor(KinUIColorRGBACreate(v)); }, 0.01));
  return t;
}

// Filled once, read afterwards.
const std::vector<Row>& table() {
  // A function-local static is initialized exactly once, even if several threads make the first
  // call at the same time.
  static const std::vector<Row> rows = makeTable();
  return rows;
}

// Built-in properties already handed out, by name (main thread only).
std::map<std::string, std::shared_ptr<const KinAnimatableProperty>>& cache() {
  // Entries are never removed, so a built-in property handed out once stays the same object for
  // the rest of the process.
  static std::map<std::string, std::shared_ptr<const KinAnimatableProperty>> c;
  return c;
}

}  // namespace

// The arguments are moved in; the blocks may be empty, and the animations check them before
// calling.
KinAnimatableProperty::KinAnimatableProperty(std::string name, ReadBlock read, WriteBlock write, double threshold)
    : name_(std::move(name)), read_(std::move(read)), write_(std::move(write)), threshold_(threshold) {}

// Passing no initializer means an unknown name gives nullptr.
std::shared_ptr<const KinAnimatableProperty> KinAnimatableProperty::propertyWithName(const std::string& name) {
  return propertyWithName(name, nullptr);
}

std::shared_ptr<const KinAnimatableProperty> KinAnimatableProperty::propertyWithName(const std::string& name,
                                                                                     const Initializer& initializer) {
  auto& c = cache();
  // A cache hit returns the stored pointer; setProperty in the animation compares pointers, so
  // setting the same built-in name again is a no-op there.
  if (auto hit = c.find(name); hit != c.end()) return hit->second;
  for (const auto& r : table()) {
    // A linear scan comparing the std::string against each row's C string.
    if (name != r.name) continue;
    // The row's blocks are copied into the property; the table keeps its own copies.
    auto p = std::make_shared<const KinAnimatableProperty>(r.name, r.read, r.write, r.threshold);
    c.emplace(name, p);
    return p;
  }
  // A built-in name never gets here, because the table match returns first; without an initializer
  // an unknown name gives nullptr and nothing is cached.
  if (!initializer) return nullptr;
  // The initializer starts from empty read and write blocks and threshold 1; whatever it leaves
  // unset stays that way.
  KinMutableAnimatableProperty p(name, nullptr, nullptr, 1.0);
  initializer(p);
  // The filled mutable form is frozen into an immutable copy and discarded at return.
  return p.copy();
}

// Built from the table, not the cache, so every built-in name is listed whether or not it has been
// looked up yet.
std::vector<std::string> KinAnimatableProperty::builtInNames() {
  std::vector<std::string> names;
  for (const auto& r : table()) names.emplace_back(r.name);
  return names;
}

// Always a new object, even for a cached built-in property, so a pointer comparison with the
// original fails.
std::shared_ptr<const KinAnimatableProperty> KinAnimatableProperty::copy() const {
  return std::make_shared<const KinAnimatableProperty>(name_, read_, write_, threshold_);
}

// The blocks and threshold are copied, so setters on the result leave this property unchanged.
std::shared_ptr<KinMutableAnimatableProperty> KinAnimatableProperty::mutableCopy() const {
  return std::make_shared<KinMutableAnimatableProperty>(name_, read_, write_, threshold_);
}

std::string KinAnimatableProperty::description() const {
  char buf[96];
  std::snprintf(buf, sizeof buf, "<KinAnimatableProperty:%p> name:", static_cast<const void*>(this));
  std::string out = buf;
  std::snprintf(buf, sizeof buf, " threshold:%f", threshold_);
  return out + name_ + buf;
}
