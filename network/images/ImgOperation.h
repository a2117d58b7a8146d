#pragma once

// A cancellable image request: a download operation or an image manager request.
class ImgOperation {
 public:
  virtual ~ImgOperation() = default;
  virtual void cancel() = 0;
};
