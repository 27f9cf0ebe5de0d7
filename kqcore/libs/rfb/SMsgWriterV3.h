// The 3.x writer: one-byte message types, one FramebufferUpdate message that
// announces its rectangle count, rectangles cut to `MaxRectV3`. The count is
// 16 bits: an update of more rectangles ends at the limit and leaves the rest
// of the changed region to the next one (copies beyond it go as pixels).
#pragma once

#include <memory>
#include <vector>

#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/NullOutStream.h"
#include "kqcore/libs/rfb/SMsgWriter.h"

namespace plat {
class StringParameter;
}

namespace rfb {

class SMsgWriterV3 : public SMsgWriter {
 public:
  SMsgWriterV3(SConnection* conn, rdr::OutStream* os);
  ~SMsgWriterV3() override;

  rdr::OutStream* startMsg(int type) override;
  void endMsg(bool flush) override;
  void writeEnableExtension(const char*, bool) override {}
  rdr::OutStream* startExtensionMsg(const char* name) override;
  int maxExtensionPayload(const char*) override { return 0; }
  void writeClose(const ConnClose&) override {}
  void writeSync(uint32_t, bool) override {}

  rdr::OutStream* startRect(const Rect& r, int encoding, bool translate) override;
  void endRect(bool flush) override;
  void skipRect() override;
  int getRects(const Region& region, const RgnRect** boxes) override;
  // How many rectangles getRects would cut the region into without a limit,
  // counted only up to one past `room`.
  int64_t countRects(const Region& region, int64_t room) const;
  bool writeUpdateRects(UpdateInfo& update, PixelBuffer* pb, PixelBuffer* nativePb,
                        Region* written) override;
  void writeFramebufferUpdateCounted(const UpdateInfo& update, int extra) override;
  void writeFramebufferUpdateStart() override;
  void writeFramebufferUpdateEnd() override;
  void outStreamChanged() override;

  // The largest rectangle, from `MaxRectV3`: two numbers 1..65535 joined by
  // "x" or ",", else 1920 by 64.
  static Point parseMaxRect(const char* text);
  static plat::StringParameter& maxRectParam();

 private:
  void writeUpdateHeader(int count);

  std::unique_ptr<rdr::NullOutStream> discardStream;
  std::unique_ptr<rdr::MemOutStream> updateBuffer;
  rdr::OutStream* realOS;
  int nRectsInUpdate = 0;
  int nRectsInHeader = 0;
  Point maxRect;
  std::vector<RgnRect> rects;
  // While set (>= 0), getRects gives at most this many.
  int rectLimit = -1;
  // What the counted header left for the changed region, and whether it
  // counted the copies as pixels.
  int changedRoom = 0;
  bool copiesAsPixels = false;
};

}  // namespace rfb
