/*
 * Runs the consent protocol between viewers, reached through extension_, and the desktop user's
 * interface, reached through ipc. Requests wait in queries_, whose front entry is the question on
 * screen. It leaves when it is answered, when its withdrawal is acknowledged or times out, or when
 * the interface disconnects, and the next is then asked. deadline_ times that front entry alone,
 * first for the answer and then for the acknowledgement. The same queue gates input: key and
 * pointer events pass only while it is empty. recorders_ is separate and follows what viewers
 * report about their own recording.
 */
#include "libs/screenrecorder/SModuleScreenRecorder.h"

#include <cstring>
#include <string>
#include <vector>

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/svr/SConn.h"
#include "kqcore/libs/svr/SServerRfb.h"
#include "libs/score/SModuleMgr.h"
#include "libs/screenrecorder/ScreenRecorderParams.h"

namespace screenrecorder {

namespace {

plat::LogSrc recLog("SModuleScreenRecorder");

constexpr uint32_t kUntilNextNotice = 0xFFFFFFFF;

// Gives null for a null connection as well as for one that is not an SConnection, since
// dynamic_cast accepts null.
kqauth::SSession* sessionOf(rfb::Connection* conn) {
  auto* s = dynamic_cast<rfb::SConnection*>(conn);
  return s ? s->getSession() : nullptr;
}

// A connection that has no session yet has no name either.
const char* userName(rfb::Connection* conn) {
  kqauth::SSession* s = sessionOf(conn);
  const char* name = s ? s->getUserName() : nullptr;
  return name ? name : "";
}

}  // namespace

SFeatureScreenRecorder::SFeatureScreenRecorder(score::SFeatureManager* manager)
    : score::SFeature("ScreenRecorder", manager) {
  registerTranslations();
  enableParam();
  notifyDurationParam();
  notifyAlwaysParam();
  queryParam();
  queryAgainParam();
}

void SFeatureScreenRecorder::addModule(score::SModuleMgr* core) {
  registerModule(new SModuleScreenRecorder(core), true);
}

SModuleScreenRecorder::SModuleScreenRecorder(score::SModuleMgr* core)
    : score::SModule(core), core_(core), extension_(this), deadline_(this) {
  ipc = core->getUiIpc();
  if (ipc) {
    ipc->addReader("recordQueryResult", this);
    ipc->addReader("recordStop", this);
  }
  enableParam().addCallback(this);
  queryParam().addCallback(this);
  if (enableParam()) setExtensionEnabled(true);
  // The filter stays installed for the module's whole life; whether it holds input back depends on
  // queries_ alone.
  if (svr::SServerRfb* server = core->getServer()) server->setInputFilter(this, true);
}

SModuleScreenRecorder::~SModuleScreenRecorder() {
  if (svr::SServerRfb* server = core_->getServer()) server->setInputFilter(this, false);
  try {
    // The core was handed a pointer to extension_, a member of this object, so it is switched off
    // before the members go. A destructor must not let an exception out, hence the catch.
    setExtensionEnabled(false);
  } catch (plat::Exception&) {
  }
  enableParam().removeCallback(this);
  queryParam().removeCallback(this);
  deadline_.stop();
  queries_.clear();
  recorders_.clear();
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

void SModuleScreenRecorder::setExtensionEnabled(bool enabled) {
  core_->setExtension(&extension_, enabled);
}

// Both the enable parameter and the session's 'w' permission are needed. A missing session, or one
// without permissions, counts as not permitted.
bool SModuleScreenRecorder::hasRecordPermission(rfb::Connection* conn) const {
  if (!enableParam()) return false;
  auto* s = dynamic_cast<kqauth::SSessionWithPerms*>(sessionOf(conn));
  return s && s->getPermissions().isGranted('w');
}

void SModuleScreenRecorder::sendPermChange(rfb::Connection* conn) {
  // At most one of the two flags is set. With permission, the query parameter off gives 1,0 and on
  // gives 0,1; without permission both are 0.
  bool permitted = hasRecordPermission(conn);
  bool mayRecord = permitted && !queryParam();
  bool mustQuery = permitted && queryParam();
  recLog.debug("PermChange %p %d %d", static_cast<void*>(conn), mayRecord, mustQuery);
  extension_.sendPermission(conn, mayRecord, mustQuery);
}

void SModuleScreenRecorder::peerEnabled(rfb::Connection* conn, bool enabled) {
  if (enabled) {
    sendPermChange(conn);
    return;
  }
  // Called for viewers that never recorded or asked too: both calls do nothing for a connection
  // they don't know.
  recordingState(conn, false);
  cancelQuery(conn);
}

void SModuleScreenRecorder::permissionsChanged(svr::SConn* conn, const kqauth::Permissions&) {
  if (enableParam()) sendPermChange(conn);
}

void SModuleScreenRecorder::parameterChanged(plat::ConfigParameter* p, int) {
  if (p == &enableParam()) {
    setExtensionEnabled(enableParam());
  } else if (p == &queryParam() && enableParam()) {
    // Waiting requests stay queued; viewers just learn the new rule.
    if (svr::SServerRfb* server = core_->getServer())
      for (svr::SConn* c : server->getAuthenticatedClients()) sendPermChange(c);
  }
}

// Only sends the result and leaves queries_ alone, so it serves requests that were never queued as
// well as queued ones. A null conn, the mark of a withdrawn entry, gets no message.
void SModuleScreenRecorder::refuse(rfb::Connection* conn) {
  bool again = queryAgainParam();
  recLog.debug("QueryResult %p %d %d %d", static_cast<void*>(conn), 0, again, 0);
  if (conn) extension_.sendQueryResult(conn, false, again, false);
}

void SModuleScreenRecorder::startQuery(rfb::Connection* conn, uint16_t timeout) {
  recLog.debug("StartQuery %p", static_cast<void*>(conn));
  if (!hasRecordPermission(conn)) {
    recLog.info("Recording request of %s refused: no permission to record", userName(conn));
    refuse(conn);
    return;
  }
  for (const Query& q : queries_) {
    if (q.conn == conn) {
      recLog.debug("A recording request of %s is already waiting", userName(conn));
      return;
    }
  }
  // A question that has to be answered in no time cannot be answered.
  if (timeout == 0 || !ipc || !ipc->isConnected()) {
    refuse(conn);
    return;
  }
  queries_.push_back({conn, timeout});
  // A size of 1 means nothing was on screen before. Otherwise the front entry, even a withdrawn
  // one, must finish first, and answerFirst or handleTimeout asks this one later.
  if (queries_.size() == 1) askFirst();
}

void SModuleScreenRecorder::askFirst() {
  const Query& q = queries_.front();
  // The question is HTML, so the user name is escaped: <b> in a name arrives as &lt;b&gt;.
  plat::DString question = loc::formatWith(LOC_TRANSLATE_RAW("screenrecorder_query_user_html_fmt"),
                                           escapeHtml(userName(q.conn)).c_str());
  // Started before the message is written, so a request whose question could not be sent still
  // ends. The largest timeout, 65535 s, gives 65,535,000 ms, which fits an int.
  deadline_.start(int(q.timeout) * 1000);
  if (!ipc) return;
  try {
    rdr::FramedOutStream& os = ipc->writeMsg("recordQuery");
    os.writeU16(q.timeout);
    os.writeString32(question.c_str());
    os.endMsg(true);
  } catch (plat::Exception& e) {
    recLog.error("recordQuery: %s", e.str());
  }
}

void SModuleScreenRecorder::withdrawFirst() {
  // The entry stays in front as a placeholder. Answers carry no identification, so without it a
  // late answer would be taken for the next viewer's.
  queries_.front().conn = nullptr;
  deadline_.start(kWithdrawnWaitMs);
  if (!ipc) return;
  try {
    rdr::FramedOutStream& os = ipc->writeMsg("recordQuery");
    // Timeout 0 marks a withdrawal and no text follows. startQuery refuses requests with timeout
    // 0, so a real question never carries it.
    os.writeU16(0);
    os.endMsg(true);
  } catch (plat::Exception& e) {
    recLog.error("recordQuery: %s", e.str());
  }
}

void SModuleScreenRecorder::cancelQuery(rfb::Connection* conn) {
  // A null conn would match the placeholder of a withdrawn question and remove it.
  if (!conn || queries_.empty()) return;
  bool shown = queries_.front().conn == conn;
  // Cleared before the erase so that the front entry survives it. With A and B queued, cancelling
  // A leaves null and B; the interface's reply removes the null entry, and then B is asked.
  if (shown) queries_.front().conn = nullptr;
  std::erase_if(queries_, [&](const Query& q) { return q.conn == conn; });
  if (shown) withdrawFirst();
}

void SModuleScreenRecorder::answerFirst(bool allowed, bool uiFlag) {
  if (queries_.empty()) return;
  Query q = queries_.front();
  // Removed before the next question is asked, because askFirst works on the front. For a
  // withdrawn entry the answer is used up without telling any viewer.
  queries_.pop_front();
  deadline_.stop();
  bool again = queryAgainParam();
  recLog.debug("QueryResult %p %d %d %d", static_cast<void*>(q.conn), allowed, again, uiFlag);
  if (q.conn) extension_.sendQueryResult(q.conn, allowed, again, uiFlag);
  if (!queries_.empty()) askFirst();
}

// One question can expire twice. With a timeout of 30 s, the viewer is refused at 30 s and the
// entry becomes a placeholder; if the interface stays silent, it is removed kWithdrawnWaitMs
// later, at about 35 s. Input is held until then.
bool SModuleScreenRecorder::handleTimeout(plat::Timer*) {
  if (queries_.empty()) return false;
  if (rfb::Connection* conn = queries_.front().conn) {
    // Nobody answered in the time the viewer gave: refused, so that the
    // viewers' input flows again.
    recLog.info("Recording request of %s not answered in time: refused", userName(conn));
    refuse(conn);
    withdrawFirst();
    return false;
  }
  // A withdrawn question whose answer never came.
  queries_.pop_front();
  if (!queries_.empty()) askFirst();
  return false;
}

void SModuleScreenRecorder::uiConnected(bool connected) {
  if (connected) return;
  deadline_.stop();
  std::deque<Query> pending;
  // The queue is emptied first, so it already reads as having nothing pending while the refusals
  // go out. Placeholders in it are skipped by refuse.
  pending.swap(queries_);
  for (const Query& q : pending) refuse(q.conn);
}

bool SModuleScreenRecorder::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  if (std::strcmp(name, "recordQueryResult") == 0) {
    bool allowed = in.readU8() != 0;
    bool uiFlag = in.readU8() != 0;
    answerFirst(allowed, uiFlag);
  } else if (std::strcmp(name, "recordStop") == 0) {
    // The loop runs over a copy, so a change to recorders_ while sending cannot invalidate it.
    // Entries stay in the set until the viewer reports that it stopped or its extension is
    // disabled.
    std::vector<rfb::Connection*> list(recorders_.begin(), recorders_.end());
    for (rfb::Connection* c : list) extension_.sendStop(c);
  }
  return true;
}

void SModuleScreenRecorder::sendNotification(const char* text, uint32_t durationMs) {
  if (!ipc) return;
  try {
    rdr::FramedOutStream& os = ipc->writeMsg("recordNotification");
    os.writeString8(text);
    os.writeU32(durationMs);
    os.endMsg(true);
  } catch (plat::Exception& e) {
    recLog.error("recordNotification: %s", e.str());
  }
}

void SModuleScreenRecorder::recordingState(rfb::Connection* conn, bool recording) {
  recLog.debug("RecordingState %p %d", static_cast<void*>(conn), recording);
  if (recording) {
    recorders_.insert(conn);
  } else if (recorders_.erase(conn) == 0) {
    return;
  }
  const char* who = userName(conn);
  recLog.status("Session recording %s by %s", recording ? "started" : "stopped", who);
  if (!notifyAlwaysParam()) {
    int seconds = notifyDurationParam();
    if (seconds == 0) return;
    // The notices are plain text: the name goes in as it is.
    plat::DString text =
        loc::formatWith(LOC_TRANSLATE_RAW(recording ? "screenrecorder_notify_started"
                                                    : "screenrecorder_notify_stopped"),
                        who);
    sendNotification(text.c_str(), uint32_t(seconds) * 1000);
  } else if (recording) {
    // The continuous notice ignores the duration setting and is sent again at each start. When one
    // of several recorders stops, nothing is sent; the last one's stop sends an empty text with
    // duration 0, which ends the notice.
    sendNotification(LOC_TRANSLATE("screenrecorder_notify_always"), kUntilNextNotice);
  } else if (recorders_.empty()) {
    sendNotification("", 0);
  }
}

// Held events are dropped, not stored for later. A withdrawn question still awaiting its reply
// holds input too.
void SModuleScreenRecorder::keyEvent(uint32_t keysym, bool down) {
  if (queries_.empty()) rfb::InputFilter::keyEvent(keysym, down);
}

void SModuleScreenRecorder::pointerEvent(const rfb::Point& pos, int buttonMask, bool relative) {
  if (queries_.empty()) rfb::InputFilter::pointerEvent(pos, buttonMask, relative);
}

}  // namespace screenrecorder
