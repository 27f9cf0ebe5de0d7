/*
 * Parses the client's messages in two steps: readClientMsg installs the reader for a type, and the
 * version's object then runs it. A reader that returns false is still waiting for data and stays
 * installed; its progress is kept in members and stream checkpoints, so the next run carries on
 * from there. A finished reader uninstalls itself before it hands the result to the connection.
 */
#include "kqcore/libs/rfb/SProto.h"

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfb/SMsgWriter.h"

namespace rfb {

namespace {
plat::LogSrc sProtoLog("Proto");
constexpr int kMaxEncodings = 65535;
}  // namespace

SProto::SProto(SConnection* conn, rdr::InStream* is) : Proto(conn, is), sconn(conn) {}

void SProto::writeServerInit() {
  getWriter()->writeServerInit();
}

void SProto::writeSetColourMapEntries(int first, int count, const ColourMap& cm) {
  getWriter()->writeSetColourMapEntries(first, count, cm);
}

bool SProto::readInitData() {
  bool shared = is->readU8() != 0;
  setState(nullptr);
  sconn->clientInit(shared);
  return true;
}

bool SProto::readClientMsg(int type) {
  // From version 6 on, pixel formats, update requests and pointer events are refused; the && then
  // leaves the installed handler untouched.
  bool below6 = conn->version.major < 6;
  switch (type) {
    case kMsgSetPixelFormat:
      return below6 && setState(static_cast<Handler>(&SProto::readSetPixelFormat));
    case kMsgSetEncodings:
      return setState(static_cast<Handler>(&SProto::readSetEncodings));
    case kMsgFramebufferUpdateRequest:
      return below6 && setState(static_cast<Handler>(&SProto::readFramebufferUpdateRequest));
    case kMsgKeyEvent:
      return setState(static_cast<Handler>(&SProto::readKeyEvent));
    case kMsgPointerEvent:
      return below6 && setState(static_cast<Handler>(&SProto::readPointerEvent));
    case kMsgClientCutText:
      return setState(static_cast<Handler>(&SProto::readClientCutText));
    default:
      return false;
  }
}

bool SProto::readSetPixelFormat() {
  is->skip(3);
  PixelFormat pf;
  pf.read(*is);
  setState(nullptr);
  sconn->setPixelFormat(pf);
  return true;
}

bool SProto::readSetEncodings() {
  if (encStage == 0) {
    is->skip(1);
    // A 16-bit count bounds the list at 65535 entries, or 262140 bytes.
    int count = is->readU16();
    encList = plat::MBuf<int>(count);
    encReader.reset();
    if (count) encReader.init(is, count * 4);
    is->setCheckpoint();
    encStage = 1;
  }
  if (encStage == 1) {
    if (encList.length()) {
      rdr::Bytes b = encReader.read(false);
      // Stage 1 is kept, so the next run goes on with the list without reading the header again.
      if (!b.data) return false;
      for (int i = 0; i < encList.length(); i++) {
        const uint8_t* p = b.data + 4 * i;
        // Encodings are signed and big-endian: FF FF FF 11 gives -239.
        encList[i] = int32_t((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) |
                             (uint32_t(p[2]) << 8) | uint32_t(p[3]));
      }
      encReader.reset();
    }
    // The checkpoint and the stage advance together; otherwise a rerun would take list bytes for
    // the flag.
    is->setCheckpoint();
    encStage = 2;
  }
  // From 4.0 an optional flag byte ends the message.
  bool localCursor = false;
  if (conn->version.major >= 4 && !is->atEnd()) localCursor = is->readU8() != 0;
  encStage = 0;
  // Moved out so that the member is free for the next message while the connection still uses this
  // list.
  plat::MBuf<int> list(std::move(encList));
  static_assert(kMaxEncodings == 65535);
  setState(nullptr);
  sconn->setEncodings(list.length(), list.data(), localCursor);
  return true;
}

bool SProto::readFramebufferUpdateRequest() {
  int x, y, w, h;
  bool incremental, remove = false;
  // Before version 4 the incremental flag comes ahead of the rectangle; from 4 on it follows,
  // together with a remove flag.
  if (conn->version.major < 4) {
    incremental = is->readU8() != 0;
    x = is->readU16();
    y = is->readU16();
    w = is->readU16();
    h = is->readU16();
  } else {
    x = is->readU16();
    y = is->readU16();
    w = is->readU16();
    h = is->readU16();
    incremental = is->readU8() != 0;
    remove = is->readU8() != 0;
  }
  setState(nullptr);
  const Point& o = conn->framebuffer.tl;
  // The client counts from the framebuffer's corner. With that corner at (100, 50), a request for
  // 300 by 200 at (10, 20) becomes (110, 70) to (410, 270).
  sconn->framebufferUpdateRequest(Rect(x + o.x, y + o.y, x + o.x + w, y + o.y + h), incremental,
                                  remove);
  return true;
}

bool SProto::readKeyEvent() {
  bool down = is->readU8() != 0;
  is->skip(2);
  uint32_t key = is->readU32();
  setState(nullptr);
  sconn->keyEvent(key, down);
  return true;
}

bool SProto::readPointerEvent() {
  uint8_t mask = is->readU8();
  int x = is->readU16();
  int y = is->readU16();
  setState(nullptr);
  const Point& o = conn->framebuffer.tl;
  sconn->pointerEvent(Point(x + o.x, y + o.y), mask);
  return true;
}

bool SProto::readClientCutText() {
  if (cutLength < 0) {
    is->skip(3);
    uint32_t len = is->readU32();
    // Keeps the int from going negative: 0xFFFFFFFF would turn into -1, the mark for a header not
    // yet read.
    if (len & 0x80000000u) throw plat::ProtocolError("CutText too long");
    cutLength = int(len);
    cutDiscard = cutLength > maxCutText;
    if (cutDiscard) sProtoLog.info("Clipboard text exceeds MaxCutText parameter");
    clipboardReader.reset();
    if (cutLength) clipboardReader.init(is, cutLength);
    is->setCheckpoint();
  }
  const char* text = "";
  int length = 0;
  if (cutLength) {
    if (cutDiscard) {
      // Text over the limit still has to be consumed, or its bytes would be read as the next
      // message. The connection is then given an empty text.
      if (!clipboardReader.skip(false)) return false;
    } else {
      rdr::Bytes b = clipboardReader.read(false);
      if (!b.data) return false;
      text = conn->cutTextFromWire(b.length, reinterpret_cast<const char*>(b.data), &length);
    }
  }
  clipboardReader.reset();
  if (cutDiscard) length = 0;
  cutLength = -1;
  cutDiscard = false;
  setState(nullptr);
  conn->cutTextReceived(length, text);
  return true;
}

}  // namespace rfb
