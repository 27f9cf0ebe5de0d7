// A connection for the method and verifier tests: the viewer's bytes fed by
// hand, the replies kept one by one, the session id and back-ends set by the
// test, and what the method handed over or closed with.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/TrickleInStream_test.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/kqauth/SConn.h"
#include "kqcore/libs/kqauth/SSession.h"

namespace pubKey::test {

class FakeConn : public kqauth::SConn {
 public:
  const std::vector<plat::String>& backends() override { return names; }
  int reservedAttribute() override { return -1; }
  const io::IoFlag& getIoFlags() override { return flags; }
  io::Io* getIo() override { return nullptr; }
  kqauth::SSession* getSession() override { return nullptr; }
  void authClose(const rfb::ConnClose& reason) override { closedWith = reason.str(); }
  void authCloseEx(const plat::Exception& e) override { closedWith = e.str(); }
  void getSessionId(int* length, const uint8_t** data) override {
    *length = int(sessionId.size());
    *data = sessionId.empty() ? nullptr : sessionId.data();
  }
  rdr::InStream* getInStream() override { return &in; }
  rdr::OutStream* startMsg(int type) override {
    msgTypes.push_back(type);
    out = std::make_unique<rdr::MemOutStream>();
    return out.get();
  }
  void endMsg(bool) override {
    replies.emplace_back(reinterpret_cast<const char*>(out->data()), size_t(out->length()));
  }
  void sessionReady(std::unique_ptr<kqauth::SSession> s) override {
    readyCalls++;
    session = std::move(s);
  }

  std::vector<plat::String> names{plat::String("Certificate")};
  io::IoFlag flags;
  std::vector<uint8_t> sessionId = std::vector<uint8_t>(32, 0x5A);
  rdr::TrickleInStream in;
  std::unique_ptr<rdr::MemOutStream> out;
  std::vector<int> msgTypes;
  std::vector<std::string> replies;
  std::unique_ptr<kqauth::SSession> session;
  int readyCalls = 0;
  std::string closedWith;
};

}  // namespace pubKey::test
