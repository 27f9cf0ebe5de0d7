/*
 * Serialises the client's messages onto an output stream in one of two forms, chosen once at
 * construction. Each writer opens a message, writes its body through a common stream pointer and
 * closes it, which sends it on its way; bodies can therefore mostly be written without regard to
 * the form. Messages that exist only in the framed form check for it first.
 */
#include "tools/refviewer/ClientWriter.h"

#include "kqcore/base/plat/Exception.h"

namespace refviewer {

// When framed, os points at this object's own v4 member, which in turn wraps out; otherwise os and
// plain are the same stream. The caller must keep out alive as long as the writer.
ClientWriter::ClientWriter(rdr::OutStream* out, bool framed_)
    : plain(out), v4(out), framed(framed_), os(framed_ ? static_cast<rdr::OutStream*>(&v4) : out) {}

void ClientWriter::startMsg(int type) {
  if (framed) {
    v4.startMsg();
    v4.writeU16(uint16_t(type));
  } else {
    plain->writeU8(uint8_t(type));
  }
}

void ClientWriter::endMsg() {
  if (framed)
    v4.endMsg(true);
  else
    plain->flush();
}

// Called ahead of startMsg, so a refused message leaves no bytes in the stream.
void ClientWriter::requireFramed(const char* what) const {
  if (!framed) throw plat::Exception(0, "%s needs protocol 4.1", what);
}

// The length has a single byte, so longer text is cut: of 300 bytes the first 255 are sent.
void ClientWriter::writeString8(const std::string& text) {
  size_t n = text.size() > 255 ? 255 : text.size();
  os->writeU8(uint8_t(n));
  os->writeBytes(text.data(), int(n));
}

void ClientWriter::writeString32(const std::string& text) {
  os->writeU32(uint32_t(text.size()));
  os->writeBytes(text.data(), int(text.size()));
}

void ClientWriter::writeClientInitV6(bool shared, const std::string& sdp) {
  requireFramed("ClientInit with SDP");
  startMsg(clientmsg::kClientInit);
  os->writeU8(shared ? 1 : 0);
  writeString32(sdp);
  endMsg();
}

// An offer carries no provisional byte at all, and the argument is then ignored.
void ClientWriter::writeReInit(bool offer, bool provisional, const std::string& sdp) {
  requireFramed("re-initialisation");
  startMsg(clientmsg::kReInit);
  os->writeU8(offer ? 1 : 0);
  if (!offer) os->writeU8(provisional ? 1 : 0);
  writeString32(sdp);
  endMsg();
}

// Shares its message type with writePointerEvent, but the body differs in field order and widths,
// so the caller has to pick the one that fits the negotiated version.
void ClientWriter::writePointerEventV6(int32_t x, int32_t y, uint32_t buttonMask, bool relative) {
  requireFramed("the 6.0 PointerEvent");
  startMsg(clientmsg::kPointerEvent);
  os->writeS32(x);
  os->writeS32(y);
  os->writeU32(buttonMask);
  os->writeU8(relative ? 1 : 0);
  endMsg();
}

// The unframed form bypasses startMsg, which would put a type byte in front.
void ClientWriter::writeClientInit(bool shared) {
  if (framed) {
    startMsg(clientmsg::kClientInit);
    os->writeU8(shared ? 1 : 0);
    endMsg();
  } else {
    plain->writeU8(shared ? 1 : 0);
    plain->flush();
  }
}

void ClientWriter::writeSetPixelFormat(const PixelFormat& pf) {
  startMsg(clientmsg::kSetPixelFormat);
  // Three padding bytes, sent in both forms.
  os->writeU8(0);
  os->writeU8(0);
  os->writeU8(0);
  pf.write(*os);
  endMsg();
}

void ClientWriter::writeSetEncodings(const std::vector<int>& encodings) {
  startMsg(clientmsg::kSetEncodings);
  os->writeU8(0);
  // The count is 16 bits wide, so a list may hold at most 65535 encodings.
  os->writeU16(uint16_t(encodings.size()));
  for (int e : encodings) os->writeS32(e);
  endMsg();
}

void ClientWriter::writeFramebufferUpdateRequest(const Rect& r, bool incremental, bool remove) {
  startMsg(clientmsg::kFramebufferUpdateRequest);
  // The incremental flag leads the unframed body but follows the rectangle in the framed one.
  // Unframed, remove has no place and is dropped.
  if (!framed) os->writeU8(incremental ? 1 : 0);
  os->writeU16(uint16_t(r.x));
  os->writeU16(uint16_t(r.y));
  os->writeU16(uint16_t(r.w));
  os->writeU16(uint16_t(r.h));
  if (framed) {
    os->writeU8(incremental ? 1 : 0);
    os->writeU8(remove ? 1 : 0);
  }
  endMsg();
}

void ClientWriter::writeKeyEvent(uint32_t keysym, bool down) {
  startMsg(clientmsg::kKeyEvent);
  os->writeU8(down ? 1 : 0);
  os->writeU8(0);
  os->writeU8(0);
  os->writeU32(keysym);
  endMsg();
}

void ClientWriter::writePointerEvent(int x, int y, uint8_t buttonMask) {
  startMsg(clientmsg::kPointerEvent);
  os->writeU8(buttonMask);
  os->writeU16(uint16_t(x));
  os->writeU16(uint16_t(y));
  endMsg();
}

void ClientWriter::writeClientCutText(const std::string& text) {
  startMsg(clientmsg::kClientCutText);
  os->writeU8(0);
  os->writeU8(0);
  os->writeU8(0);
  os->writeU32(uint32_t(text.size()));
  os->writeBytes(text.data(), int(text.size()));
  endMsg();
}

void ClientWriter::writeEnableExtension(const std::string& name, bool enabled) {
  requireFramed("EnableExtension");
  startMsg(clientmsg::kEnableExtension);
  writeString8(name);
  os->writeU8(enabled ? 1 : 0);
  endMsg();
}

void ClientWriter::writeExtensionMsg(const std::string& name, const std::string& payload) {
  requireFramed("ExtensionMsg");
  startMsg(clientmsg::kExtensionMsg);
  writeString8(name);
  // No length precedes the payload; it runs to the end of the framed message.
  os->writeBytes(payload.data(), int(payload.size()));
  endMsg();
}

void ClientWriter::writeSync(uint32_t id, bool reply) {
  requireFramed("Sync");
  startMsg(clientmsg::kSync);
  os->writeU32(id);
  os->writeU8(reply ? 1 : 0);
  endMsg();
}

void ClientWriter::writeClose(const std::string& message, int flags, const std::string& typeName) {
  requireFramed("Close");
  startMsg(clientmsg::kClose);
  writeString8(message);
  // The two lowest bits of flags become a byte each: 2 writes 0 then 1, 3 writes 1 and 1. Higher
  // bits are not sent.
  os->writeU8(flags & 1);
  os->writeU8((flags >> 1) & 1);
  writeString8(typeName);
  endMsg();
}

}  // namespace refviewer
