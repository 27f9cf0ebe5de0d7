// The common base of the 3.x and 4.1 protocol objects: the security-type
// phase, the answer after the owner's query and the failure forms.
#pragma once

#include <memory>
#include <vector>

#include "kqcore/libs/kqauth/SConn.h"
#include "kqcore/libs/rfb/SProto.h"

namespace rfb {

class SSecType;
class SSecTypeFactoryMgr;

class SProtoV4Down : public SProto, public kqauth::SConn {
 public:
  enum SecState { SecNone = 0, SecOffered = 1, SecDone = 2 };

  SProtoV4Down(SConnection* conn, rdr::InStream* is);
  ~SProtoV4Down() override;

  void startSecurity() override;
  bool processSecurityMsg() override;
  void queryDone() override;
  bool processQueryMsg() override;
  void writeCloseMsg(const ConnClose& reason) override;
  SSecType* getSecType() override { return secType.get(); }
  void serialize(rdr::OutStream& os) override;
  void unserialize(rdr::InStream& is) override;
  void securityComplete() override { secState = SecDone; }
  // Makes the version's message writer.
  virtual void createWriter() = 0;

  // kqauth::SConn: only the verifiers use it here.
  const std::vector<plat::String>& backends() override { return backendNames; }
  int reservedAttribute() override { return -1; }
  const io::IoFlag& getIoFlags() override;
  io::Io* getIo() override;
  kqauth::SSession* getSession() override { return nullptr; }
  void authClose(const rfb::ConnClose& reason) override;
  void authCloseEx(const plat::Exception& e) override;
  void getSessionId(int* length, const uint8_t** data) override;
  rdr::InStream* getInStream() override { return nullptr; }
  rdr::OutStream* startMsg(int) override { return nullptr; }
  void endMsg(bool) override {}
  void sessionReady(std::unique_ptr<kqauth::SSession>) override {}

 protected:
  bool readSecTypeChoice();
  bool runSecType();
  // Reads (or, when the choice is not ours to wait for, starts) the phase.
  Handler handler = nullptr;
  std::unique_ptr<SSecType> secType;
  SSecTypeFactoryMgr* factoryMgr;
  std::vector<int> secTypes;
  std::vector<plat::String> backendNames;
  SecState secState = SecNone;

 private:
  void makeSecType(int number);
};

}  // namespace rfb
