// The content-database check and switch of the application delegate.
#include "app/startup/AppDelegate.h"
#include "app/startup/AppSettings.h"
#include "app/startup/Configuration.h"
#include "app/startup/ContentRefresh.h"

// Builds the refresh helper once and caches it. The closures hold only a weak reference, so the
// helper never keeps the delegate alive. Once the delegate is gone, firstLoad answers false and
// the context is null.
std::shared_ptr<ContentRefresh> AppDelegate::contentRefresh() {
  if (contentRefresh_) return contentRefresh_;
  std::weak_ptr<AppDelegate> weak = shared_from_this();
  ContentRefresh::Environment env;
  env.contentResourceEndpoint = [] {
    platform::Value configurations;
    if (auto config = HVConfiguration::sharedConfig()) configurations = config->configForKey("configurations");
    const platform::Dictionary* endpoints = configurations.asDictionary();
    // A missing configuration, dictionary or endpoint text yields an empty address rather than a
    // failure.
    const std::string* text = endpoints ? endpoints->get(kContentResourceEndpointKey).asString() : nullptr;
    return text ? AppSettings::serviceAddress(*text) : std::string();
  };
  env.firstLoad = [weak] {
    auto self = weak.lock();
    return self && self->firstLoad();
  };
  env.setFirstLoad = [weak](bool value) {
    if (auto self = weak.lock()) self->setFirstLoad(value);
  };
  env.context = [weak]() -> std::shared_ptr<AppContext> { return weak.lock(); };
  env.alertDelegate = weak;  // its tag-1999 button runs requestDatabase
  contentRefresh_ = ContentRefresh::create(std::move(env));
  return contentRefresh_;
}

// Both entry points build the helper on first use before handing the call to it.
void AppDelegate::requestDatabase() { contentRefresh()->requestDatabase(); }

void AppDelegate::refreshDatabase() { contentRefresh()->refreshDatabase(); }
