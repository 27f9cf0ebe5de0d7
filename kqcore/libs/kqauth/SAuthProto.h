// The authentication negotiation of protocols 5.0 and 6.0 as the protocol
// object sees it: offer (6), choice (7) and method exchange (24).
#pragma once

#include <cstdint>
#include <memory>

#include "kqcore/base/io/Io.h"

namespace plat {
class Exception;
}
namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr
namespace rfb {
class ConnClose;
}

namespace kqauth {

class SAuthFactoryMgr;
class SSession;

constexpr int kMsgAuthOffer = 6;
constexpr int kMsgAuthChoice = 7;
constexpr int kMsgAuthExchange = 24;

class SAuthProto {
 public:
  virtual ~SAuthProto() = default;
  virtual void start() = 0;
  // False when the message must be read again later.
  virtual bool processMsg(int type) = 0;
};

class AuthProtoCallback {
 public:
  virtual rdr::InStream* getInStream() = 0;
  virtual rdr::OutStream* startMsg(int type) = 0;
  virtual void endMsg(bool flush) = 0;
  virtual void getSessionId(int* length, const uint8_t** data) = 0;
  virtual ~AuthProtoCallback() = default;
};

class SAuthProtoCallback : public AuthProtoCallback {
 public:
  virtual int reservedAttribute() = 0;
  virtual const io::IoFlag& getIoFlags() = 0;
  virtual io::Io* getIo() = 0;
  // Authentication has succeeded; ownership passes.
  virtual void authenticated(std::unique_ptr<SSession> session) = 0;
  virtual void authClose(const rfb::ConnClose& reason) = 0;
  virtual void authCloseEx(const plat::Exception& e) = 0;
  // See kqauth::SConn::suspendMsgs.
  virtual void suspendMsgs(bool /*suspend*/) {}
};

class SAuthProtoFactory {
 public:
  virtual std::unique_ptr<SAuthProto> create(SAuthProtoCallback* callback) = 0;
  virtual ~SAuthProtoFactory() = default;
};

// Makes the negotiation over the server's factory manager.
class SAuthProtoFactoryImpl : public SAuthProtoFactory {
 public:
  explicit SAuthProtoFactoryImpl(SAuthFactoryMgr* mgr) : mgr(mgr) {}
  std::unique_ptr<SAuthProto> create(SAuthProtoCallback* callback) override;

 private:
  SAuthFactoryMgr* mgr;
};

}  // namespace kqauth
