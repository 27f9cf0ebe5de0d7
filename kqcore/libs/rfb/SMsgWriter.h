// Everything the server sends after the security phase: the common messages
// of MsgWriter plus ServerInit, colour maps, bell, clipboard, desktop name,
// cursor, desktop size and framebuffer updates, with update statistics. The
// encoders write their rectangles through it. How messages and rectangles
// are delimited is the version's (SMsgWriterV3, SMsgWriterV4).
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "kqcore/base/rfb/Region.h"
#include "kqcore/base/rfb/UpdateTracker.h"
#include "kqcore/libs/rfb/MsgWriter.h"
#include "kqcore/libs/rfbenc/Encoder.h"

namespace rfb {

class ColourMap;
class Cursor;
class PixelBuffer;
class PixelFormat;
class SConnection;
class SMsgWriter;

// Writes the cursor into the next update.
class WriteSetCursorCallback {
 public:
  virtual void writeSetCursorCallback(SMsgWriter* writer) = 0;
  virtual ~WriteSetCursorCallback() = default;
};

enum ServerMsgType {
  kMsgFramebufferUpdate = 0,
  kMsgSetColourMapEntries = 1,
  kMsgBell = 2,
  kMsgServerCutText = 3,
  kMsgUpdateStart = 4,
  kMsgUpdateEnd = 5,
};

class SMsgWriter : public MsgWriter, public EncoderCallback {
 public:
  SMsgWriter(SConnection* conn, rdr::OutStream* os);
  ~SMsgWriter() override;

  virtual void writeServerInit();
  virtual void writeSetColourMapEntries(int first, int count, const ColourMap& cm);
  virtual void writeBell();
  virtual void writeServerCutText(const char* text, int length);
  virtual void writeDesktopName();
  virtual void setCursorCallback(WriteSetCursorCallback* cb) { cursorCallback = cb; }
  // Only while a cursor callback is being served. colourMap: the one the
  // viewer's palette format shows the frame through (null for true colour).
  virtual void writeSetCursor(const Cursor& cursor, const PixelFormat& sourceFormat,
                              const ColourMap* colourMap);
  virtual bool needsPseudoRects() { return cursorCallback || desktopSizePending; }
  virtual void alignRegion(Region& region, const Point& origin);
  bool writesBands() { return currentEncoder()->writesBands(); }
  virtual void writeFramebufferUpdateCounted(const UpdateInfo& update, int extra);
  virtual void writeFramebufferUpdateStart() = 0;
  virtual void writeFramebufferUpdateEnd() = 0;
  // False when only `written` of update.changed went out. A version whose
  // update cannot hold all the copies first moves them into update.changed.
  virtual bool writeUpdateRects(UpdateInfo& update, PixelBuffer* pb, PixelBuffer* nativePb,
                                Region* written);
  virtual bool writeRect(const Rect& r, PixelBuffer* pb, PixelBuffer* nativePb);
  virtual void writeCopyRect(const Rect& r, const Point& delta);

  // EncoderCallback.
  rdr::OutStream* startRect(const Rect& r, int encoding, bool translate) override = 0;
  void endRect(bool flush) override = 0;
  int outputLength() override;
  int majorVersion() override;

  void setDesktopSizePending(bool on) { desktopSizePending = on; }
  bool isDesktopSizePending() const noexcept { return desktopSizePending; }
  uint64_t updatesWritten() const noexcept { return updates; }
  // Throws when no encoder is registered for the encoding.
  Encoder* getEncoder(int encoding);
  // The encoder of the connection's current encoding.
  Encoder* currentEncoder();
  virtual void outStreamChanged() = 0;

 protected:
  // Statistics of a rectangle; the version writes its header.
  void countRectStart(const Rect& r, int encoding);
  void countRectEnd();
  void writeRectHeader(rdr::OutStream* s, const Rect& r, bool translate);
  // Clears and serves a waiting cursor callback.
  void writePendingCursor();
  void writePendingDesktopSize();

  SConnection* sconn;
  uint64_t updates = 0;
  WriteSetCursorCallback* cursorCallback = nullptr;
  bool desktopSizePending = false;

 private:
  std::map<int, std::unique_ptr<Encoder>> encoders;
  int currentRectEncoding = -1;
  int rectStart = 0;
  uint64_t rawBytes = 0;
  std::map<int, uint64_t> rectsByEncoding, bytesByEncoding, pixelsByEncoding;
};

}  // namespace rfb
