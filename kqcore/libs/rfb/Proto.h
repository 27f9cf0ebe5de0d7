// The base of every protocol object: reads the messages that all versions
// share (EnableExtension, ExtensionMsg, Close, Sync) and the state of the
// message being read.
#pragma once

#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/ByteReader.h"

namespace rdr {
class InStream;
}

namespace rfb {

class Connection;

// Message types of protocols 4.1 and later.
enum MsgType {
  kMsgServerInit = 16,
  kMsgClientInit = 16,
  kMsgEnableExtension = 17,
  kMsgExtensionMsg = 18,
  kMsgClose = 19,
  kMsgSync = 20,
};

class Proto {
 public:
  // A member reader of the protocol object; true when its unit is done.
  using Handler = bool (Proto::*)();

  Proto(Connection* conn, rdr::InStream* is);
  Proto(const Proto&) = delete;
  Proto& operator=(const Proto&) = delete;
  virtual ~Proto() = default;
  virtual bool supportsSync() { return false; }
  // Installs the reader of the rest of the current message; none: the next
  // read starts a new message. Returns true.
  virtual bool setState(Handler handler) = 0;

  Connection* getConnection() const noexcept { return conn; }
  rdr::InStream* getInStream() const noexcept { return is; }

 protected:
  // Take the stream as the protocol object's input from now on.
  void setInStream(rdr::InStream* s) noexcept { is = s; }

  bool readEnableExtension();
  bool readExtensionMsg();
  bool readClose();
  bool readSync();

  Connection* conn;
  rdr::InStream* is;
  int currentMsgType = -1;
  int maxCutText;
  plat::String extMsgName;
  bool extMsgHeaderRead = false;
  rdr::ByteReader clipboardReader;
};

}  // namespace rfb
