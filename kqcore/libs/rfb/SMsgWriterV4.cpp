/*
 * Frames each message and rectangle through os4, which stays the output for the writer's whole
 * life. An update needs no count and so no buffering: a start message, the rectangles as they
 * come, then an end message.
 */
#include "kqcore/libs/rfb/SMsgWriterV4.h"

#include "kqcore/libs/rfb/Proto.h"
#include "kqcore/libs/rfb/SConnection.h"

namespace rfb {

SMsgWriterV4::SMsgWriterV4(SConnection* conn, rdr::OutStream* out)
    : SMsgWriter(conn, nullptr), os4(out) {
  // The base was given null because os4, a member, is constructed only after it.
  os = &os4;
}

void SMsgWriterV4::outStreamChanged() {
  os4.setUnderlying(conn->getOutStream());
}

rdr::OutStream* SMsgWriterV4::startMsg(int type) {
  os4.startMsg();
  os4.writeU16(uint16_t(type));
  return &os4;
}

void SMsgWriterV4::endMsg(bool flush) {
  os4.endMsg(flush);
}

rdr::OutStream* SMsgWriterV4::startRect(const Rect& r, int encoding, bool translate) {
  countRectStart(r, encoding);
  os4.startMsg();
  // The top bit sets rectangles apart from the message types written here: encoding 16 becomes
  // 0x8010, and -239 becomes 0xFF11.
  os4.writeU16(uint16_t(uint16_t(encoding) | 0x8000));
  writeRectHeader(&os4, r, translate);
  return &os4;
}

void SMsgWriterV4::endRect(bool flush) {
  os4.endMsg(flush);
  countRectEnd();
}

void SMsgWriterV4::writeFramebufferUpdateStart() {
  startMsg(kMsgUpdateStart);
  endMsg(false);
  writePendingCursor();
}

void SMsgWriterV4::writeFramebufferUpdateEnd() {
  // The size change is a part of the update, so it precedes the end message.
  writePendingDesktopSize();
  startMsg(kMsgUpdateEnd);
  updates++;
  endMsg(true);
}

void SMsgWriterV4::writeServerInitSdp(uint8_t flag, const char* sdp) {
  rdr::OutStream* s = startMsg(kMsgServerInit);
  conn->writeString(*s, conn->name.c_str());
  s->writeU8(flag);
  s->writeString32(sdp, kMaxSdpLength);
  endMsg(true);
}

void SMsgWriterV4::writeMediaMsg(uint8_t kind, uint8_t flag, const char* sdp) {
  rdr::OutStream* s = startMsg(kMsgMediaRenegotiation);
  s->writeU8(kind);
  // The flag is present only for kind 0; a reader must look at kind first.
  if (kind == 0) s->writeU8(flag);
  s->writeString32(sdp, kMaxSdpLength);
  endMsg(true);
}

}  // namespace rfb
