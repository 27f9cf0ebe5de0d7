// What the targets of the named-message channels share: the peer's end of a
// channel, to which the target writes the input as whole messages of the
// names the reader under test knows.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/io/SocketUtil.h"
#include "kqcore/base/plat/Exception.h"

namespace fuzz {

// A channel callback that ignores its channel closing.
struct QuietChannel : io::MsgIpc::Callback {
  void ipcClosed(io::MsgIpc*) override {}
};

// A socket pair whose far end is a channel of the peer; near() goes to the
// code under test (which takes ownership).
class ChannelPeer {
 public:
  explicit ChannelPeer(const char* name) : peer(&quiet, name) {
    int fds[2];
    io::makeSocketPair(SOCK_STREAM, fds);
    near_ = fds[0];
    peer.ioAccept(new io::FdIo(fds[1], true, false));
  }
  int near() const { return near_; }

  // One message of that name and body, then the loop runs a little; false
  // once the code under test has closed the channel.
  bool writeMessage(io::FdSelectManager& mgr, const char* name, const uint8_t* body, size_t len) {
    if (!peer.isConnected()) return false;
    try {
      rdr::FramedOutStream& os = peer.writeMsg(name);
      os.writeBytes(body, int(len));
      os.endMsg(true);
    } catch (const plat::Exception&) {
      return false;
    }
    for (int pass = 0; pass < 2; pass++) mgr.processEvents(0);
    return true;
  }

  // The input as messages: a selector byte (the name is names[selector %
  // count]), a u16 length and that many bytes of body (fewer at the end).
  // Each is written and the loop runs a little after it.
  void writeMessages(io::FdSelectManager& mgr, const char* const* names, size_t count,
                     const uint8_t* data, size_t size) {
    for (size_t i = 0; i + 3 <= size;) {
      const char* name = names[data[i] % count];
      size_t len = std::min<size_t>(size_t(data[i + 1]) << 8 | data[i + 2], size - i - 3);
      if (!writeMessage(mgr, name, data + i + 3, len)) break;
      i += 3 + len;
    }
    for (int pass = 0; pass < 4; pass++) mgr.processEvents(0);
  }

  QuietChannel quiet;
  io::MsgIpc peer;

 private:
  int near_;
};

}  // namespace fuzz
