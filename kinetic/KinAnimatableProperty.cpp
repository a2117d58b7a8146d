#include "kinetic/KinAnimatableProperty.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "platform/quartz/CALayer.h"
#include "platform/uikit/UIView.h"

using namespace platform;

namespace {

// The layer of a layer, or of a view (so layer properties work on views too).
CALayer* layerOf(Object& o) {
  if (auto* l = dynamic_cast<CALayer*>(&o)) return l;
  if (auto* v = dynamic_cast<UIView*>(&o)) return v->layer().get();
  return nullptr;
}

std::vector<std::shared_ptr<const KinAnimatableProperty>> makeTable() {
  using P = KinAnimatableProperty;
  std::vector<std::shared_ptr<const KinAnimatableProperty>> t;
  auto add = [&](const char* name, P::ReadBlock r, P::WriteBlock w, double threshold, KinValueType type,
                 std::size_t count) {
    t.push_back(std::make_shared<const P>(name, std::move(r), std::move(w), threshold, type, count));
  };
  add(
      kKinLayerBounds,
      [](Object& o, double v[4]) {
        if (auto* l = layerOf(o)) {
          CGRect b = l->bounds();
          v[0] = b.origin.x, v[1] = b.origin.y, v[2] = b.size.width, v[3] = b.size.height;
        }
      },
      [](Object& o, const double v[4]) {
        if (auto* l = layerOf(o)) l->setBounds(CGRectMake(v[0], v[1], v[2], v[3]));
      },
      1, KinValueType::Rect, 4);
  add(
      kKinLayerPosition,
      [](Object& o, double v[4]) {
        if (auto* l = layerOf(o)) v[0] = l->position().x, v[1] = l->position().y;
      },
      [](Object& o, const double v[4]) {
        if (auto* l = layerOf(o)) l->setPosition(CGPointMake(v[0], v[1]));
      },
      1, KinValueType::Point, 2);
  add(
      kKinLayerOpacity,
      [](Object& o, double v[4]) {
        if (auto* l = layerOf(o)) v[0] = l->opacity();
      },
      [](Object& o, const double v[4]) {
        if (auto* l = layerOf(o)) l->setOpacity(v[0]);
      },
      0.01, KinValueType::Float, 1);
  add(
      kKinLayerSize,
      [](Object& o, double v[4]) {
        if (auto* l = layerOf(o)) v[0] = l->bounds().size.width, v[1] = l->bounds().size.height;
      },
      [](Object& o, const double v[4]) {
        auto* l = layerOf(o);
        if (!l || v[0] < 0 || v[1] < 0) return;  // a negative side is not written
        CGRect b = l->bounds();
        l->setBounds(CGRectMake(b.origin.x, b.origin.y, v[0], v[1]));
      },
      1, KinValueType::Size, 2);
  add(
      kKinLayerCornerRadius,
      [](Object& o, double v[4]) {
        if (auto* l = layerOf(o)) v[0] = l->cornerRadius();
      },
      [](Object& o, const double v[4]) {
        if (auto* l = layerOf(o)) l->setCornerRadius(v[0]);
      },
      0.01, KinValueType::Float, 1);
  add(
      kKinViewAlpha,
      [](Object& o, double v[4]) {
        if (auto* view = dynamic_cast<UIView*>(&o)) v[0] = view->alpha();
      },
      [](Object& o, const double v[4]) {
        if (auto* view = dynamic_cast<UIView*>(&o)) view->setAlpha(v[0]);
      },
      0.01, KinValueType::Float, 1);
  add(
      kKinViewCenter,
      [](Object& o, double v[4]) {
        if (auto* view = dynamic_cast<UIView*>(&o)) v[0] = view->center().x, v[1] = view->center().y;
      },
      [](Object& o, const double v[4]) {
        if (auto* view = dynamic_cast<UIView*>(&o)) view->setCenter(CGPointMake(v[0], v[1]));
      },
      1, KinValueType::Point, 2);
  add(
      kKinViewFrame,
      [](Object& o, double v[4]) {
        if (auto* view = dynamic_cast<UIView*>(&o)) {
          CGRect f = view->frame();
          v[0] = f.origin.x, v[1] = f.origin.y, v[2] = f.size.width, v[3] = f.size.height;
        }
      },
      [](Object& o, const double v[4]) {
        if (auto* view = dynamic_cast<UIView*>(&o)) view->setFrame(CGRectMake(v[0], v[1], v[2], v[3]));
      },
      1, KinValueType::Rect, 4);
  return t;
}

}  // namespace

KinAnimatableProperty::KinAnimatableProperty(std::string name, ReadBlock read, WriteBlock write, double threshold,
                                             KinValueType type, std::size_t count)
    : name_(std::move(name)), read_(std::move(read)), write_(std::move(write)), threshold_(threshold), type_(type),
      count_(count) {}

std::shared_ptr<const KinAnimatableProperty> KinAnimatableProperty::propertyWithName(const std::string& name) {
  return propertyWithName(name, nullptr);
}

std::shared_ptr<const KinAnimatableProperty> KinAnimatableProperty::propertyWithName(
    const std::string& name, const std::function<void(KinAnimatableProperty&)>& initializer) {
  static const auto table = makeTable();
  for (const auto& p : table)
    if (p->name() == name) return p;
  if (!initializer) return nullptr;
  auto p = std::make_shared<KinAnimatableProperty>(name, nullptr, nullptr, 1.0);
  initializer(*p);
  return p;
}

std::string KinAnimatableProperty::description() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", threshold_);
  return "<KinAnimatableProperty> name:" + name_ + " threshold:" + buf;
}
