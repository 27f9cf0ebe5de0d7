// The server side of one RFB connection: writes the version line, picks the
// protocol object for the client's major version, pumps messages by
// connection state, keeps the authenticated session and closes in the form
// the state allows.
#pragma once

#include <memory>

#include "kqcore/libs/rfb/Connection.h"
#include "kqcore/libs/rfb/SProto.h"

namespace plat {
class EnumParameter;
}
namespace kqauth {
class SSession;
}

namespace rfb {

class SConnCallback;
class SMsgWriter;
class SSecType;

class SConnection : public Connection {
 public:
  enum State {
    kNew = 0,
    kVersion = 1,
    kSecurity = 2,
    kQuery = 3,
    kInitialisation = 4,
    kInitExtensions = 5,
    kNormal = 6,
    kClosed = 7,
  };

  SConnection();
  ~SConnection() override;

  void close(const ConnClose& reason) override;
  void suspendMsgs(bool suspend) override;
  Proto* getProto() override { return proto.get(); }
  MsgWriter* getWriter() override;
  MsgWriter* getSyncWriter() override;
  void inStreamChanged() override;
  void outStreamChanged() override;
  void extensionsReady() override;
  // A new media datagram: the protocol object hands it to its media.
  void dgramAvailable() override;
  Version getServerVersion() override;
  virtual void setSession(std::unique_ptr<kqauth::SSession> s);
  virtual void unserialize(rdr::InStream& is);
  virtual void serialize(rdr::OutStream& os);
  virtual void initialisationDone();

  // Writes the version line and enters state 1.
  void start();
  // At most one message; false when more data must arrive first.
  bool processMsg();
  // Called through the protocol object once the security phase succeeded.
  void securityCompleted();
  void resumeQuery();
  void approveConnection();
  void clientInit(bool shared);
  void setPixelFormat(const PixelFormat& pf) override;
  void setEncodings(int count, const int* encodings, bool localCursor);
  void framebufferUpdateRequest(const Rect& r, bool incremental, bool remove);
  void keyEvent(uint32_t key, bool down);
  // relative: a movement by pos (6.0), else a position.
  void pointerEvent(const Point& pos, uint8_t mask, bool relative = false);

  SConnCallback* getSCallback() const;
  SProto* getSProto() const noexcept { return proto.get(); }
  // Returns the previous object.
  std::unique_ptr<SProto> setProto(std::unique_ptr<SProto> p);
  SSecType* getSecType();
  SMsgWriter* getSWriter();
  kqauth::SSession* getSession() const noexcept { return session.get(); }
  State getState() const noexcept { return state; }
  bool isSuspended() const noexcept { return suspended; }
  // The client named another version than the one served (3.x).
  bool versionAdjusted() const noexcept { return !(peerVersion == version); }

  int currentEncoding = 0;
  int losslessEncoding = 0;
  int cursorEncoding = 0;
  bool pixelFormatSet = false;

  static plat::EnumParameter& protocolVersionParam();

 private:
  // Raw when the chosen encoder cannot write the pixel format.
  void applyPixelSizeRule();
  void processVersion();

  std::unique_ptr<SProto> proto;
  std::unique_ptr<kqauth::SSession> session;
  State state = kNew;
  int requestedEncoding = 0;
  bool suspended = false;
};

// The protocol-factory registry by major version; null removes.
void registerSProtoFactory(int major, SProtoFactory* factory);
// 3 and 4 here; the 5.0 and 6.0 objects add theirs (with6 for 6).
void registerSProtoFactories(bool with6);
// The factory of a major version, or null.
SProtoFactory* findSProtoFactory(int major);

}  // namespace rfb
