#pragma once

// Saving a picture where a desktop user finds pictures: the XDG pictures folder
// (XDG_PICTURES_DIR of "$XDG_CONFIG_HOME/user-dirs.dirs", as `xdg-user-dir PICTURES` reads it),
// else ~/Pictures. The file is a PNG readable by its owner only (mode 0600: pay slips hold pay
// data); an existing file is never replaced.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/graphics/UIImage.h"

namespace hr {

inline constexpr char kPicturesErrorDomain[] = "PicturesFolderError";

// The pictures folder (not created here).
std::string picturesFolder();

// The base name reduced to letters, digits, "-" and "_" ("picture" when nothing is left).
std::string safePictureName(const std::string& baseName);

// Writes the image as "<safe base name>.png" in the pictures folder (made when missing; a
// number is added when the name is taken), then, on the main queue, calls the completion with
// the path written or the error.
using PictureSaveCompletion =
    std::function<void(const std::optional<std::string>& path, const std::optional<platform::Error>& error)>;
void savePictureToPicturesFolder(const std::shared_ptr<platform::UIImage>& image, const std::string& baseName,
                                 PictureSaveCompletion completion);

}  // namespace hr
