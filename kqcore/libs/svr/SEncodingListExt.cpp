/*
 * Writes the list of supported encodings to a peer when that peer enables "EncodingList", provided
 * its major version is below 6 and the connection already has a writer.
 */
#include "kqcore/libs/svr/SEncodingListExt.h"

#include <cstring>

#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/rfb/Connection.h"
#include "kqcore/libs/rfb/MsgWriter.h"
#include "kqcore/libs/rfbenc/Encoder.h"

namespace rfbext {

SEncodingListExt& SEncodingListExt::instance() {
  static auto* ext = new SEncodingListExt;
  return *ext;
}

void SEncodingListExt::peerExtensionEnabled(rfb::Connection* conn, const char* name, bool enabled) {
  if (!name || std::strcmp(name, "EncodingList") != 0 || !enabled) return;
  if (conn->version.major >= 6) return;
  rfb::MsgWriter* w = conn->getWriter();
  if (!w) return;
  const std::vector<int32_t>& list = rfb::Encoder::supportedEncodings();
  rdr::OutStream* os = w->startExtensionMsg("EncodingList");
  // The count goes first: three encodings make 4 + 3 * 4 = 16 bytes of payload.
  os->writeU32(uint32_t(list.size()));
  for (int32_t e : list) os->writeS32(e);
  w->endMsg(true);
}

}  // namespace rfbext
