#pragma once

#include <memory>
#include <string>

#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIImageView.h"
#include "ui/grid/PagedGridViewCell.h"
#include "ui/text/VerticallyAlignedLabel.h"

// The app's grid tile: a coloured background, a cover image, a mask image stretched to the
// tile's width and a white title. The cover-image variant adds a loading image and a count
// badge in the bottom-right corner; the edit-cell variant adds its own delete button that
// overhangs the top-right corner by 5 points. Two flags colour the pay-slip and the
// certificate-request tiles at the next layout.
class PagedGridViewCustomCell : public PagedGridViewCell {
 public:
  static constexpr char kBadgeImageName[] = "icon-count-item-Home.png";
  static constexpr double kTitleFontSize = 20;
  static constexpr double kCoverTitleFontSize = 22;
  static constexpr double kBadgeFontSize = 14;

  // A tile with a title of 20 points.
  static std::shared_ptr<PagedGridViewCustomCell> create(const platform::CGRect& frame,
                                                         std::shared_ptr<platform::UIImage> mask);
  // The same with the tile's own delete button, shown from the start when `editCell`.
  static std::shared_ptr<PagedGridViewCustomCell> createWithEditCell(const platform::CGRect& frame,
                                                                     std::shared_ptr<platform::UIImage> mask,
                                                                     bool editCell);
  // The cover-image variant: the cover fills the tile (aspect fill), a title of 22 points, the
  // loading image and the badge. The address is not used.
  static std::shared_ptr<PagedGridViewCustomCell> createWithImageBackground(const platform::CGRect& frame,
                                                                            std::shared_ptr<platform::UIImage> mask,
                                                                            std::shared_ptr<platform::UIImage> cover,
                                                                            const std::string& imageUrl);

  enum class Variant { Plain, EditCell, Cover };
  PagedGridViewCustomCell(const platform::CGRect& frame, std::shared_ptr<platform::UIImage> mask, Variant variant,
                          bool editCell = false, std::shared_ptr<platform::UIImage> cover = nullptr);

  const std::shared_ptr<platform::UIView>& backgroundView() const { return backgroundView_; }
  void setBackgroundView(std::shared_ptr<platform::UIView> v) { backgroundView_ = std::move(v); }
  const std::shared_ptr<platform::UIImageView>& backgroundImg() const { return backgroundImg_; }
  void setBackgroundImg(std::shared_ptr<platform::UIImageView> v) { backgroundImg_ = std::move(v); }
  const std::shared_ptr<platform::UIImageView>& imgLoading() const { return imgLoading_; }
  void setImgLoading(std::shared_ptr<platform::UIImageView> v) { imgLoading_ = std::move(v); }
  const std::shared_ptr<platform::UIImageView>& imgNumberItem() const { return imgNumberItem_; }
  void setImgNumberItem(std::shared_ptr<platform::UIImageView> v) { imgNumberItem_ = std::move(v); }
  const std::shared_ptr<VerticallyAlignedLabel>& textNumberItem() const { return textNumberItem_; }
  void setTextNumberItem(std::shared_ptr<VerticallyAlignedLabel> v) { textNumberItem_ = std::move(v); }
  const std::shared_ptr<platform::UIImageView>& maskImg() const { return maskImg_; }
  void setMaskImg(std::shared_ptr<platform::UIImageView> v) { maskImg_ = std::move(v); }
  const std::shared_ptr<VerticallyAlignedLabel>& textLabel() const { return textLabel_; }
  void setTextLabel(std::shared_ptr<VerticallyAlignedLabel> v) { textLabel_ = std::move(v); }
  const std::shared_ptr<platform::UIButton>& btnDelete() const { return btnDelete_; }
  void setBtnDelete(std::shared_ptr<platform::UIButton> v) { btnDelete_ = std::move(v); }

  // The tile flags take effect at the next layout.
  bool isEPaySlip() const { return isEPaySlip_; }
  void setIsEPaySlip(bool on) { isEPaySlip_ = on; }
  bool isToDoListUser() const { return isToDoListUser_; }
  void setIsToDoListUser(bool on) { isToDoListUser_ = on; }
  // Cover at (90, 60, 50, 50) on purple, or on red.
  void setIsEPaySlipCell();
  void setIsToDoListUserCell();

  // The action of the tile's own delete button: the same report as the base button's.
  void BtnDeletePress();

  void layoutSubviews() override;
  std::string className() const override { return "PagedGridViewCustomCell"; }

 protected:
  void setUp() override;

 private:
  Variant variant_;
  bool editCell_;
  std::shared_ptr<platform::UIImage> mask_;
  std::shared_ptr<platform::UIImage> cover_;
  std::shared_ptr<platform::UIView> backgroundView_;
  std::shared_ptr<platform::UIImageView> backgroundImg_;
  std::shared_ptr<platform::UIImageView> imgLoading_;
  std::shared_ptr<platform::UIImageView> imgNumberItem_;
  std::shared_ptr<VerticallyAlignedLabel> textNumberItem_;
  std::shared_ptr<platform::UIImageView> maskImg_;
  std::shared_ptr<VerticallyAlignedLabel> textLabel_;
  std::shared_ptr<platform::UIButton> btnDelete_;
  bool isEPaySlip_ = false;
  bool isToDoListUser_ = false;
};
