// The user interface's end of "cloudStatus": what the last one carried.
#pragma once

#include <string>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/rdr/InStream.h"

namespace hostedremoteaccess::test {

struct CloudStatusPeer : io::MsgIpc::Reader {
  explicit CloudStatusPeer(io::MsgIpc* channel) {
    ipc = channel;
    channel->addReader("cloudStatus", this);
  }
  ~CloudStatusPeer() override { ipc->removeReader(this); }
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
    connected = in.readU8();
    serverId = in.readString8(true).c_str();
    messages++;
    return true;
  }
  int connected = -1;
  std::string serverId;
  int messages = 0;
};

}  // namespace hostedremoteaccess::test
