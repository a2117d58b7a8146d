#pragma once

// The running image loads of a view, one slot per purpose ("UIImageViewImageLoad", ...). A
// slot holds one cancellable operation or a list of them. The slots belong to the view: they
// are kept for as long as it lives (the view must be owned by a std::shared_ptr). Meant for
// the main thread.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "network/images/ImgOperation.h"
#include "platform/uikit/UIView.h"

using ImgOperationList = std::vector<std::shared_ptr<ImgOperation>>;
using ImgLoadOperationSlot = std::variant<std::shared_ptr<ImgOperation>, ImgOperationList>;

// Cancels what the slot holds, then stores the operation (or list) there. A null operation
// leaves the slot empty.
void img_setImageLoadOperation(platform::UIView& view, ImgLoadOperationSlot operation, const std::string& key);
// Cancels every operation of the slot and empties it; nothing when it is empty.
void img_cancelImageLoadOperationWithKey(platform::UIView& view, const std::string& key);
// Empties the slot without cancelling.
void img_removeImageLoadOperationWithKey(platform::UIView& view, const std::string& key);
// What the slot holds now, if anything.
const ImgLoadOperationSlot* img_imageLoadOperationForKey(platform::UIView& view, const std::string& key);
