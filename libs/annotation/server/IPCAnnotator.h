// The server's annotation back end: forwards shapes and clears to the
// overlay program over the channel "Annotator" and passes on the overlay's
// availability. A lost overlay is started again 5 s later while this lives.
#pragma once

#include <optional>
#include <string>

#include "libs/annotation/server/AnnotationLauncher.h"
#include "libs/annotation/server/annotators/AnnotatorWorker.h"

namespace score {
class SModuleMgr;
}

namespace annotation {

class IPCAnnotator : public AnnotatorWorker,
                     public io::MsgIpc::Reader,
                     public AnnotationLauncher::Callback {
 public:
  explicit IPCAnnotator(score::SModuleMgr* core);
  ~IPCAnnotator() override;

  void init() override {}
  void addAnnotation(uint64_t owner, uint32_t shapeType, const ShapePtr& shape,
                     const Timing& timing, uint32_t colour) override;
  void removeAnnotations(uint64_t owner, bool fade) override;
  void removeAll(bool fade) override;
  void desktopSizeChanged() override;
  bool isAvailable() override;
  void start() override { launcher_.launch(0); }
  void setText(const std::optional<std::string>& text) override;

  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;
  void ipcDestroyed(io::MsgIpc* m) override;
  void launched() override;
  score::UserHelper* getUserHelper() override;

  AnnotationLauncher& launcher() noexcept { return launcher_; }

 private:
  io::MsgIpc* channel_ = nullptr;
  AnnotationLauncher launcher_{this};
  bool relaunch_ = true;
  bool available_ = false;
  score::SModuleMgr* core_;
  std::optional<std::string> text_;
};

}  // namespace annotation
