// The content-database check and switch of the application delegate.
#include "app/startup/AppDelegate.h"

void AppDelegate::requestDatabase() {}

void AppDelegate::refreshDatabase() {}
