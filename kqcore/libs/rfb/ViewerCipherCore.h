// The viewer's side of the 5.0 cipher core, for driving a server connection
// with no viewer program (the tests and the fuzz targets): what the core
// sends is kept in `writer.out`, each message whole in one V4 frame; it
// takes any level and ignores key changes and the peer's identity.
#pragma once

#include <memory>
#include <string>

#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/rfb/CipherCore.h"
#include "kqcore/libs/rfb/MsgWriter.h"

namespace rfb {

class ViewerMsgWriter : public MsgWriter {
 public:
  ViewerMsgWriter() : MsgWriter(nullptr, nullptr) {}
  rdr::OutStream* startMsg(int type) override {
    body = std::make_unique<rdr::MemOutStream>();
    body->writeU16(uint16_t(type));
    return body.get();
  }
  void endMsg(bool) override {
    size_t n = size_t(body->length());
    out += char(0x80 | (n >> 8));
    out += char(n & 0xff);
    out.append(reinterpret_cast<const char*>(body->data()), n);
  }
  std::unique_ptr<rdr::MemOutStream> body;
  std::string out;
};

class ViewerCipherCore : public CipherCoreCallback {
 public:
  explicit ViewerCipherCore(CipherSuite s) : core(s, 0, this) {}
  void outgoingKeysChanged() override {}
  void checkIncomingLevel(int) override {}
  MsgWriter* getWriter() override { return &writer; }
  void peerIdEstablished(int, const unsigned char*) override {}
  ViewerMsgWriter writer;
  CipherCore core;
};

}  // namespace rfb
