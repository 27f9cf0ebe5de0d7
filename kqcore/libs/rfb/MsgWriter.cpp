/*
 * Builds the messages shared by both directions on top of the version's startMsg and endMsg: a
 * writer opens a message, writes its fields in the order in which Proto reads them, and ends it
 * with a flush. An extension message is the exception, left open for the caller's payload. Strings
 * go through the connection, which holds the wire conversion rules.
 */
#include "kqcore/libs/rfb/MsgWriter.h"

#include <cerrno>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/rfb/Connection.h"
#include "kqcore/libs/rfb/Proto.h"

namespace rfb {

namespace {
plat::LogSrc msgWriterLog("MsgWriter");

// The viewer went away: its own disconnection tells the rest.
bool peerGone(const plat::Exception& e) {
  if (dynamic_cast<const rdr::EndOfStream*>(&e)) return true;
  auto* se = dynamic_cast<const plat::SystemException*>(&e);
  if (!se) return false;
  switch (se->getErrno()) {
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case ESHUTDOWN:
      return true;
    default:
      return false;
  }
}
}  // namespace

void MsgWriter::writeEnableExtension(const char* name, bool enabled) {
  rdr::OutStream* s = startMsg(kMsgEnableExtension);
  conn->writeString(*s, name);
  s->writeU8(enabled ? 1 : 0);
  endMsg(true);
}

rdr::OutStream* MsgWriter::startExtensionMsg(const char* name) {
  rdr::OutStream* s = startMsg(kMsgExtensionMsg);
  conn->writeString(*s, name);
  return s;
}

// The stream's room, not its window: between messages a framed stream's
// window is empty.
int MsgWriter::maxExtensionPayload(const char* name) {
  // With 100 bytes of room and the name "Recorder", 100 - 8 - 3 leaves 89; a name too long for the
  // room gives 0 rather than a negative size.
  int n = os->spaceAvailable() - plat::strLen(name) - 3;
  return n < 0 ? 0 : n;
}

void MsgWriter::writeClose(const ConnClose& reason) {
  rdr::OutStream* s = startMsg(kMsgClose);
  conn->writeString(*s, reason.message());
  s->writeU8(reason.hasFlag(ConnClose::kFlag1) ? 1 : 0);
  s->writeU8(reason.hasFlag(ConnClose::kFlag2) ? 1 : 0);
  // The type comes last because readClose treats the second flag and the type as optional trailing
  // fields.
  conn->writeString(*s, reason.type());
  endMsg(true);
}

void MsgWriter::writeSync(uint32_t id, bool reply) {
  rdr::OutStream* s = startMsg(kMsgSync);
  s->writeU32(id);
  s->writeU8(reply ? 1 : 0);
  endMsg(true);
}

void logWriteError(const plat::Exception& e) {
  char text[plat::Exception::kDisplaySize];
  e.display(text, sizeof text);
  if (peerGone(e))
    msgWriterLog.info("write: %s", text);
  else
    msgWriterLog.error("write: %s", text);
}

}  // namespace rfb
