// The annotation of one server core: greets each viewer of the extension
// with its colour, starts the overlay for the first viewer, forwards the
// shapes of viewers with the permission "x", tells every viewer when the
// overlay comes and goes, and clears everything when the last one leaves.
// A viewer whose shapes the overlay is behind with is not read from until
// the overlay has caught up, so that the other viewers are served.
#pragma once

#include <memory>
#include <set>

#include "kqcore/base/plat/Timer.h"
#include "libs/annotation/server/SAnnotationExtension.h"
#include "libs/annotation/server/SAnnotationInterface.h"
#include "libs/annotation/server/annotators/AnnotatorWorker.h"
#include "libs/score/MissingHelper.h"
#include "libs/score/SModule.h"

namespace annotation {

class SModuleAnnotation : public score::SModule,
                          public SAnnotationInterface,
                          public AnnotatorWorker::Callback,
                          private plat::Timer::Callback {
 public:
  // How often a held viewer's overlay is looked at besides the wake-up when
  // it has taken everything (for an overlay that goes away meanwhile).
  static constexpr int kDrainCheckMs = 20;

  static constexpr uint32_t kColours[32] = {
      0x48D1CC, 0xFF0000, 0x228B22, 0x9400D3, 0xFFA500, 0x4169E1, 0xFF69B4, 0xFFD700,
      0x008B8B, 0xCD5C5C, 0x32CD32, 0xDA70D6, 0xFF7F50, 0x000080, 0xC71585, 0xFFFF00,
      0x00FFFF, 0xDC143C, 0x00FF00, 0x6A5ACD, 0xD2691E, 0x00BFFF, 0xFFC0CB, 0xB8860B,
      0xAFEEEE, 0x8B0000, 0x90EE90, 0x8B008B, 0xF4A460, 0x0000FF, 0xFF1493, 0xBDB76B};
  static uint32_t colourAt(uint32_t index) { return 0xA0000000u | kColours[index % 32]; }

  explicit SModuleAnnotation(score::SModuleMgr* core);
  ~SModuleAnnotation() override;

  void desktopUserChanged(score::SModuleMgr*) override;
  void pixelBufferChanged() override;
  void permissionsChanged(svr::SConn* conn, const kqauth::Permissions& previous) override;

  void clearAnnotations(bool fade) override;
  void addAnnotation(uint32_t shapeType, const ShapePtr& shape, uint32_t colour,
                     const Timing& timing) override;
  bool isActive() override;
  void clearAnnotationsFrom(rfb::Connection* owner, bool fade) override;
  void addAnnotationFrom(rfb::Connection* conn, uint32_t shapeType, const ShapePtr& shape,
                         uint32_t colour, const Timing& timing) override;
  void setText(const std::optional<std::string>& text) override;
  void clientAdded(rfb::Connection* conn) override;
  void clientRemoved(rfb::Connection* conn) override;

  void availabilityChanged(bool available) override;
  void drained() override;

  int clientCount() const noexcept { return clients_; }
  size_t heldCount() const noexcept { return held_.size(); }
  const score::MissingHelper& missingOverlay() const noexcept { return missing_; }
  AnnotatorWorker* worker() const noexcept { return worker_.get(); }
  SAnnotationExtension& extension() noexcept { return ext_; }

 private:
  void newWorker();
  void hold(rfb::Connection* conn);
  bool handleTimeout(plat::Timer* timer) override;

  // Outlives the workers: a missing overlay is told once, not once a worker.
  score::MissingHelper missing_;
  uint32_t colourCounter_ = 0;
  int clients_ = 0;
  SAnnotationExtension ext_{this};
  std::unique_ptr<AnnotatorWorker> worker_;
  bool active_ = false;
  // Viewers not read from until the overlay has caught up.
  std::set<rfb::Connection*> held_;
  // Viewers the log has told of.
  std::set<rfb::Connection*> toldHeld_;
  plat::Timer drainTimer_{this};
};

}  // namespace annotation
