#pragma once

// Label sizing: fit the frame's height to the text, or the font size to the frame.

#include "platform/uikit/UILabel.h"

// Sets the frame's height to the height of the text laid out in the bounds (at most 999
// lines), so the text starts at the top of the now fitting frame. 1 when the height changed,
// else 0.
int alignToTop(platform::UILabel& label);
// The same, laid out in the frame's width with a height of 9999 points, so a text that needs
// more room makes the label taller. 1 when the height changed, else 0.
int enlargeHeightToKeepFontSize(platform::UILabel& label);
// Sets the largest font size, from `largestSize` down in steps of 1 (not below 1), at which
// the text fits the frame's height. 0 when the text is then exactly as high as the frame, 1
// when lower, -1 when higher (it never fits). A size not above 0 keeps the font and answers 1.
int resizeFontSizeToKeepCurrentRect(platform::UILabel& label, double largestSize);
