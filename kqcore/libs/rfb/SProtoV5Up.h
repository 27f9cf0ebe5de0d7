// The server protocol object of 5.0 and later: cipher-suite negotiation (21),
// the suite's key exchange (23), key establishment and digests (22), then
// the authentication negotiation (6, 7, 24) and the ordinary messages. The
// concrete version supplies the framed reader and the writer.
#pragma once

#include <memory>

#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/kqauth/SAuthProto.h"
#include "kqcore/libs/rfb/SCipher.h"
#include "kqcore/libs/rfb/SProto.h"

namespace rfb {

class SMsgWriterV5;

class NoMatchingCipherSuites : public ConnClose {
 public:
  NoMatchingCipherSuites();
};

class SProtoV5Up : public SProto, public SecVerifierCallback, public kqauth::SAuthProtoCallback {
 public:
  enum SecState {
    SecInit = 0,
    SecExchange = 1,
    SecSetKeys = 2,
    AuthProto = 3,
    AuthWaitingKeyExDone = 4,
    AuthSetKeys = 5,
    AuthCompleted = 6,
    PostAuth = 7,
  };
  static constexpr int kMsgCipherNegotiation = 21;
  static constexpr int kMsgSecExchange = 23;
  static const char* secStateName(int state);

  SProtoV5Up(SConnection* conn, rdr::InStream* is, std::unique_ptr<SMsgWriterV5> writer);
  ~SProtoV5Up() override;

  bool supportsSync() override { return true; }
  bool processNormalMsg() override;
  void queryDone() override;
  void writeCloseMsg(const ConnClose& reason) override;
  SMsgWriter* getWriter() override;
  void serialize(rdr::OutStream& os) override;
  void unserialize(rdr::InStream& is) override;
  void outStreamChanged() override;
  void securityComplete() override;
  bool setStateHandler(Handler h) override;

  // SecVerifierCallback
  void verified() override;

  // kqauth::SAuthProtoCallback
  int reservedAttribute() override { return -1; }
  const io::IoFlag& getIoFlags() override;
  io::Io* getIo() override;
  rdr::InStream* getInStream() override { return is; }
  rdr::OutStream* startMsg(int type) override;
  void endMsg(bool flush) override;
  void authenticated(std::unique_ptr<kqauth::SSession> session) override;
  void authClose(const ConnClose& reason) override;
  void authCloseEx(const plat::Exception& e) override;
  void suspendMsgs(bool suspend) override;
  void getSessionId(int* length, const uint8_t** data) override;

  SCipher* getCipher() const noexcept { return cipher.get(); }
  SecState getSecState() const noexcept { return secState; }
  // Waiting for a verifier: no message is read.
  bool isParked() const noexcept { return parked; }

 protected:
  // The reader: start of a framed message (false until one begins), end of
  // the current one, and whether it is between messages.
  virtual bool startReadMsg() = 0;
  virtual void endReadMsg() = 0;
  virtual bool readIdle() = 0;
  // Message types of a later version; false here.
  virtual bool processVersionMsg(int /*type*/) { return false; }
  // Reads the u16 type of a new message and installs its reader.
  void dispatch();

 private:
  // Runs readers until the input runs out or a whole message has ended.
  bool runReadStates();
  [[noreturn]] void refuseType(const char* suffix, int type);
  bool readNegotiation();
  bool readSecExchange();
  bool readCipherMsg();
  bool readDigest();
  bool readAuthMsg();
  void startAuthentication();

  Handler msgHandler = nullptr;
  bool pendingEnd = false;
  bool parked = false;
  // New incoming keys take effect at the end of the current message.
  bool incomingKeysPending = false;
  std::unique_ptr<SMsgWriterV5> writer;
  std::unique_ptr<SCipher> cipher;
  SCipherFactoryMgr* cf;
  std::unique_ptr<kqauth::SAuthProto> authProto;
  SecState secState = SecInit;
};

}  // namespace rfb
