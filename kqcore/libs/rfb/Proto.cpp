/*
 * Reads the bodies of the shared messages, passes their contents to the connection and clears the
 * state, so that the next read starts a new message.
 */
#include "kqcore/libs/rfb/Proto.h"

#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/rfb/Connection.h"

namespace rfb {

namespace {
plat::IntParameter maxCutTextParam("MaxCutText", "Maximum length of incoming clipboard text",
                                   262144, true, nullptr, 0, 2147483647);
}  // namespace

Proto::Proto(Connection* conn, rdr::InStream* is)
    : conn(conn), is(is), maxCutText(maxCutTextParam) {}

bool Proto::readEnableExtension() {
  plat::String n(conn->readString(*is));
  bool enabled = is->readU8() != 0;
  conn->peerExtensionEnabled(n.c_str(), enabled);
  return setState(nullptr);
}

bool Proto::readExtensionMsg() {
  if (!extMsgHeaderRead) {
    extMsgName = plat::String(conn->readString(*is));
    extMsgHeaderRead = true;
    // The payload may arrive in pieces: the name is read once and kept, and the checkpoint is set
    // behind it, so a repeated call goes on with the payload.
    is->setCheckpoint();
  }
  if (!conn->extensionMsg(extMsgName.c_str(), *is)) return false;
  extMsgHeaderRead = false;
  return setState(nullptr);
}

bool Proto::readClose() {
  plat::String message(conn->readString(*is));
  int flag1 = is->readU8() ? 1 : 0;
  // A message that ends after the first flag counts it for both: 1 alone gives kReceived + 3,
  // while 1 then 0 gives kReceived + 1.
  int flag2 = flag1;
  plat::String type("");
  if (!is->atEnd()) {
    flag2 = is->readU8() ? 1 : 0;
    if (!is->atEnd()) type = plat::String(conn->readString(*is));
  }
  setState(nullptr);
  conn->closeReceived(
      ConnClose(message.c_str(), type.c_str(), ConnClose::kReceived + flag1 + 2 * flag2));
  return true;
}

bool Proto::readSync() {
  uint32_t id = is->readU32();
  bool reply = is->readU8() != 0;
  conn->syncReceived(id, reply);
  return setState(nullptr);
}

}  // namespace rfb
