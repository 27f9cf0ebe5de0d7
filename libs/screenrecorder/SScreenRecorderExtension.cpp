/*
 * Translates between the byte messages of the extension and calls on callback_. Incoming messages
 * are decoded in processMsg and handed on at once; outgoing ones are built as small byte arrays
 * and all pass through send, which drops them when the viewer has not enabled the extension or
 * there is no writer. No state is kept here about requests or recordings.
 */
#include "libs/screenrecorder/SScreenRecorderExtension.h"

#include <cstring>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/rfb/Connection.h"
#include "kqcore/libs/rfb/MsgWriter.h"

namespace screenrecorder {

namespace {
// Codes are numbered separately for each direction: 1 from a viewer reports recording, while 1 to
// a viewer is a query result.
constexpr uint8_t kMsgRecording = 1;
constexpr uint8_t kMsgStartQuery = 2;
constexpr uint8_t kMsgCancelQuery = 3;
constexpr uint8_t kMsgPermission = 0;
constexpr uint8_t kMsgQueryResult = 1;
constexpr uint8_t kMsgStop = 2;
}  // namespace

bool SScreenRecorderExtension::processMsg(rdr::InStream& is, rfb::Connection* conn) {
  switch (is.readU8()) {
    case kMsgRecording:
      callback_->recordingState(conn, is.readU8() != 0);
      break;
    case kMsgStartQuery:
      // The timeout is in seconds, high byte first: the bytes 2, 0, 30 ask with a limit of 30.
      callback_->startQuery(conn, is.readU16());
      break;
    case kMsgCancelQuery:
      callback_->cancelQuery(conn);
      break;
    default:
      break;
  }
  return true;
}

void SScreenRecorderExtension::setEnabled(rfb::Connection* conn, bool enabled) {
  // Only the switching off is passed on. Enabling counts once the viewer has enabled the extension
  // too, which peerExtensionEnabled reports; a permission sent before that would be dropped by
  // send.
  if (!enabled) callback_->peerEnabled(conn, false);
}

void SScreenRecorderExtension::peerExtensionEnabled(rfb::Connection* conn, const char* name,
                                                    bool enabled) {
  // Reports about other extensions are ignored; the names are compared by content, not by pointer.
  if (std::strcmp(name, kName) == 0) callback_->peerEnabled(conn, enabled);
}

void SScreenRecorderExtension::send(rfb::Connection* conn, const uint8_t* bytes, int length) {
  if (!conn->isPeerExtensionEnabled(kName)) return;
  rfb::MsgWriter* w = conn->getWriter();
  if (!w) return;
  try {
    rdr::OutStream* os = w->startExtensionMsg(kName);
    os->writeBytes(bytes, length);
    w->endMsg(true);
  } catch (const plat::Exception& e) {
    // A failing connection loses only its own message.
    rfb::logWriteError(e);
  }
}

void SScreenRecorderExtension::sendPermission(rfb::Connection* conn, bool mayRecord,
                                              bool mustQuery) {
  // Each flag becomes a byte of 0 or 1, so a viewer that has to ask first receives 0, 0, 1.
  const uint8_t msg[] = {kMsgPermission, uint8_t(mayRecord), uint8_t(mustQuery)};
  send(conn, msg, sizeof msg);
}

void SScreenRecorderExtension::sendQueryResult(rfb::Connection* conn, bool allowed, bool queryAgain,
                                               bool uiFlag) {
  // A refusal after which the viewer may ask again is sent as 1, 0, 1, 0.
  const uint8_t msg[] = {kMsgQueryResult, uint8_t(allowed), uint8_t(queryAgain), uint8_t(uiFlag)};
  send(conn, msg, sizeof msg);
}

void SScreenRecorderExtension::sendStop(rfb::Connection* conn) {
  const uint8_t msg[] = {kMsgStop};
  send(conn, msg, sizeof msg);
}

}  // namespace screenrecorder
