// The server's annotation back end: forwards shapes and clears to the
// overlay program over the channel "Annotator" and passes on the overlay's
// availability. A lost overlay is started again 5 s later while this lives.
// A write that fails ends the channel at once; while the overlay is behind,
// each viewer may have only kMaxInFlightPerViewer shapes waiting for it, and
// should wait from kHoldAt on.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "libs/annotation/server/AnnotationLauncher.h"
#include "libs/annotation/server/annotators/AnnotatorWorker.h"

namespace score {
class MissingHelper;
class SModuleMgr;
}  // namespace score

namespace annotation {

class IPCAnnotator : public AnnotatorWorker,
                     public io::MsgIpc::Reader,
                     public AnnotationLauncher::Callback {
 public:
  // Shapes of one viewer held in the channel's buffer while the overlay
  // takes nothing more; beyond them the viewer's shapes are dropped.
  static constexpr size_t kMaxInFlightPerViewer = 1024;
  // Leaves room for the rest of a viewer's message of up to 255 shapes.
  static constexpr size_t kHoldAt = kMaxInFlightPerViewer / 2;

  // `missing` (may be null) hears of an overlay that cannot be started and
  // of one that runs.
  explicit IPCAnnotator(score::SModuleMgr* core, score::MissingHelper* missing = nullptr);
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
  bool mustWait(uint64_t owner) override;
  // The overlay has taken everything written so far (or there is none).
  bool isDrained() override;

  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;
  void ipcDestroyed(io::MsgIpc* m) override;
  void launched() override;
  score::UserHelper* getUserHelper() override;
  void launchFailed(const plat::Exception& e) override;
  void channelDrained() override;

  AnnotationLauncher& launcher() noexcept { return launcher_; }

 private:
  // One message; a failure ends the channel.
  template <class Body>
  void send(Body body);
  // Whether the owner's next shape may join the channel's buffer.
  bool admit(uint64_t owner);

  io::MsgIpc* channel_ = nullptr;
  AnnotationLauncher launcher_{this};
  bool relaunch_ = true;
  bool available_ = false;
  // Viewers have been told that no overlay could be started.
  bool toldOff_ = false;
  score::SModuleMgr* core_;
  score::MissingHelper* missing_;
  std::optional<std::string> text_;
  // Shapes each viewer has added since the channel's buffer was last empty.
  std::map<uint64_t, size_t> inFlight_;
  // Viewers whose shapes have been dropped (told once in the log).
  std::set<uint64_t> throttled_;
};

}  // namespace annotation
