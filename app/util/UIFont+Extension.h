#pragma once

// The app's fixed fonts by point size. Each answers the named face, or nullptr when no font
// answers to the name (the platform maps the Helvetica families to installed fonts).

#include <memory>

#include "platform/uikit/UIFont.h"

std::shared_ptr<platform::UIFont> fontHelveticaNeueLight(double size);
std::shared_ptr<platform::UIFont> fontHelveticaNeueUltraLight(double size);
std::shared_ptr<platform::UIFont> fontHelveticaNeueMedium(double size);
std::shared_ptr<platform::UIFont> fontHelveticaWithSize(double size);
std::shared_ptr<platform::UIFont> fontHelveticaBoldObliqueWithSize(double size);
std::shared_ptr<platform::UIFont> fontHelveticaBoldWithSize(double size);
std::shared_ptr<platform::UIFont> fontHelveticaObliqueWithSize(double size);

// Writes every font family and its font names to the system log.
void printAllSystemFonts();
