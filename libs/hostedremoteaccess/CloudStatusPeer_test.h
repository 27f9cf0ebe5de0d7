// The user interface's end of the channel "Ui" for the cloud access status:
// mirrors of the "Info" and "Event" databases and what the last
// "cloudStatus" carried.
#pragma once

#include <cstring>
#include <string>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/rdr/InStream.h"
#include "libs/score/StatusDb.h"

namespace hostedremoteaccess::test {

struct CloudStatusPeer : io::MsgIpc::Reader {
  explicit CloudStatusPeer(io::MsgIpc* channel)
      : info("Info", channel, true), events("Event", channel, true) {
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

  // An attribute of a mirrored node, "(none)" without the node.
  std::string text(const char* path, const char* attr = "text") const {
    const score::StatusDb::Node* n = info.findNode(path);
    if (!n) return "(none)";
    const char* v = n->getAttr(attr);
    return v ? v : "(no attr)";
  }
  // The same of an event; "severity" is the node's order.
  std::string event(const char* id, const char* attr = "severity") const {
    const score::StatusDb::Node* n = events.findNode(id);
    if (!n) return "(none)";
    if (!std::strcmp(attr, "severity")) return std::to_string(n->getOrder());
    const char* v = n->getAttr(attr);
    return v ? v : "(no attr)";
  }

  score::StatusDb info;
  score::StatusDb events;
  int connected = -1;
  std::string serverId;
  int messages = 0;
};

}  // namespace hostedremoteaccess::test
