// The base of the server's protocol objects, one per connection: the
// operations through which the server connection drives the version, and the
// readers of the classic client messages and ClientInit.
#pragma once

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/rdr/ByteReader.h"
#include "kqcore/libs/rfb/Proto.h"
#include "kqcore/libs/rfb/Version.h"

namespace rdr {
class OutStream;
}

namespace rfb {

class ColourMap;
class ConnClose;
class SConnection;
class SMsgWriter;
class SProto;
class SSecType;

class SProtoFactory {
 public:
  virtual SProto* create(SConnection* conn) = 0;
  // The version offered to this connection; 0.0 for none.
  virtual Version getVersion(SConnection* conn) = 0;
  virtual ~SProtoFactory() = default;
};

// Client message types.
enum ClientMsgType {
  kMsgSetPixelFormat = 0,
  kMsgSetEncodings = 2,
  kMsgFramebufferUpdateRequest = 3,
  kMsgKeyEvent = 4,
  kMsgPointerEvent = 5,
  kMsgClientCutText = 6,
};

class SProto : public Proto {
 public:
  SProto(SConnection* conn, rdr::InStream* is);
  bool setState(Handler handler) override { return setStateHandler(handler); }
  virtual void startSecurity() {}
  virtual bool processSecurityMsg() { return processNormalMsg(); }
  virtual bool processQueryMsg() { return processNormalMsg(); }
  virtual bool processInitMsg() { return processNormalMsg(); }
  virtual bool processInitExtsMsg() { return processNormalMsg(); }
  virtual bool processNormalMsg() = 0;
  virtual void queryDone() = 0;
  virtual void writeServerInit();
  virtual void writeSetColourMapEntries(int first, int count, const ColourMap& cm);
  virtual void viewPermissionChanged() {}
  virtual void aboutToClose() {}
  virtual void writeCloseMsg(const ConnClose& reason) = 0;
  virtual SSecType* getSecType() { return nullptr; }
  virtual SMsgWriter* getWriter() { return nullptr; }
  virtual void unserialize(rdr::InStream&) {}
  virtual void serialize(rdr::OutStream&) {}
  virtual void inStreamChanged() {}
  virtual void outStreamChanged() {}
  virtual void mediaDgramChanged() {}
  virtual void securityComplete() {}
  // ClientInit: one byte, the shared flag.
  virtual bool readInitData();
  virtual bool setStateHandler(Handler handler) = 0;

  // Installs the reader of a client message; false when the type is not one
  // at this version.
  bool readClientMsg(int type);

  SConnection* getSConnection() const noexcept { return sconn; }

 protected:
  bool readSetPixelFormat();
  bool readSetEncodings();
  bool readFramebufferUpdateRequest();
  bool readKeyEvent();
  bool readPointerEvent();
  bool readClientCutText();

  SConnection* sconn;

 private:
  // SetEncodings arrives in pieces: 0 header, 1 list, 2 optional flag.
  int encStage = 0;
  rdr::ByteReader encReader;
  plat::MBuf<int> encList;
  // ClientCutText: -1 before its header.
  int cutLength = -1;
  bool cutDiscard = false;
};

}  // namespace rfb
