// The message writer of a file-transfer window connection: every message is
// one V4-framed message on the transport's output, with no RFB message type
// and no extension name in front of the file-transfer payload.
#pragma once

#include "kqcore/base/rdr/OutStreamV4.h"
#include "kqcore/libs/rfb/MsgWriter.h"

namespace ft {

class ProxyMsgWriter : public rfb::MsgWriter {
 public:
  ProxyMsgWriter(rfb::Connection* conn, rdr::OutStream* transportOut);

  // Only the file-transfer message, type -1; anything else throws
  // plat::AssertionFail "type == -1".
  rdr::OutStream* startMsg(int type) override;
  // A message with no type and no name.
  rdr::OutStream* startExtensionMsg(const char* name) override;
  void endMsg(bool flush) override;
  // While batching, messages end without a flush: the connection flushes
  // them together at the end of its batch.
  void setBatching(bool on) noexcept { batching = on; }

 private:
  rdr::OutStreamV4 framed;
  bool batching = false;
};

}  // namespace ft
