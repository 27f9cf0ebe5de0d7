/*
 * Routes a viewer's configuration data to the encoder it names and keeps the place of a message
 * that arrives in pieces. processMsg reads the encoding number once, records it in `pending` under
 * the connection, then lets the encoder consume the rest. The entry goes when the encoder
 * finishes, or when setEnabled or init turns the extension off.
 */
#include "kqcore/libs/svr/SEncoderConfigExtension.h"

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/libs/rfb/Encodings.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfb/SMsgWriter.h"
#include "kqcore/libs/rfbenc/Encoder.h"

namespace rfbext {

namespace {
plat::LogSrc vlog("EncoderCfg");
}  // namespace

SEncoderConfigExtension& SEncoderConfigExtension::instance() {
  static auto* ext = new SEncoderConfigExtension;
  return *ext;
}

bool SEncoderConfigExtension::processMsg(rdr::InStream& is, rfb::Connection* conn) {
  auto it = pending.find(conn);
  int encoding;
  if (it != pending.end()) {
    encoding = it->second;
  } else {
    encoding = is.readS16();
    auto* sc = dynamic_cast<rfb::SConnection*>(conn);
    // Messages arrive only once the writer exists; anything else closes
    // this connection rather than the server.
    if (!sc || !sc->getSWriter()) throw plat::Exception("EncoderConfig before the writer exists");
    if (!rfb::Encoder::isSupported(encoding)) {
      vlog.debug("unknown encoding %d", encoding);
      return true;
    }
    pending[conn] = encoding;
    // The number is now consumed, so a resumed call must find it in `pending` instead of reading
    // two bytes of encoder data as another number.
    is.setCheckpoint();
  }
  plat::String name = rfb::encodingName(encoding);
  vlog.debug("configure %s...", name.c_str());
  rfb::SMsgWriter* writer = static_cast<rfb::SConnection*>(conn)->getSWriter();
  if (!writer) throw plat::Exception("EncoderConfig without a writer");
  // False leaves the entry in place, so the next call continues with the same encoding.
  if (!writer->getEncoder(encoding)->processConfig(is)) return false;
  pending.erase(conn);
  vlog.info("configured %s", name.c_str());
  return true;
}

void SEncoderConfigExtension::setEnabled(rfb::Connection* conn, bool enabled) {
  if (!enabled) pending.erase(conn);
}

void SEncoderConfigExtension::init(rfb::Connection* conn, bool start) {
  // The key is a bare pointer: a leftover entry would be taken up by a later connection at the
  // same address.
  if (!start) pending.erase(conn);
  rfb::SExtension::init(conn, start);
}

}  // namespace rfbext
