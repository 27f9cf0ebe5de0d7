/*
 * Carries messages between the user interface channel, the directory and the RFB server. Channel
 * messages enter through readMsg. A code request runs as a DirCodeGenerate that reports back to
 * codeResult, while queryConnect opens a question that answerQuery, settleUnanswered or
 * cancelQuery closes. pendingQuery_, queryNumber_ and answerDeadline_ together describe that
 * question, and whichever path closes it clears pendingQuery_ and stops the timer before going on,
 * so it is settled only once.
 */
#include "libs/hostedremoteaccess/SModuleVessin.h"

#include <cstring>

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/base/rfb/ServerInUse.h"
#include "kqcore/libs/kqauth/Permissions.h"
#include "kqcore/libs/svr/SConn.h"
#include "libs/hosted/HostedIo.h"
#include "libs/hostedremoteaccess/HostedRemoteAccessMessages.h"
#include "libs/hostedremoteaccess/JoinMgr.h"
#include "libs/hostedremoteaccess/SCredentials.h"
#include "libs/score/SModuleMgr.h"
#include "libs/smisc/SModuleQueryConnect.h"

namespace hostedremoteaccess {

namespace {

plat::LogSrc vlog("SModuleVessin");

[[maybe_unused]] int registered = registerHostedRemoteAccessMessages();
[[maybe_unused]] plat::BoolParameter& madeEarly = vessinInboundEnableParam();

}  // namespace

plat::BoolParameter& vessinInboundEnableParam() {
  // Built on the first call and never deleted, so it stays valid for callers that run during
  // static initialisation or at exit.
  static plat::BoolParameter* p = new plat::BoolParameter(
      "VessinInboundEnable", plat::LocDesc("hostedremoteaccess_vessin_inbound_param"), true);
  return *p;
}

SModuleVessin::SModuleVessin(score::SModuleMgr* core, JoinMgr* joinMgr,
                             smisc::SFeatureQueryConnect* queryFeature,
                             smisc::SModuleQueryConnect* queryModule)
    : score::SModule(core),
      core_(core),
      joinMgr_(joinMgr),
      queryFeature_(queryFeature),
      queryModule_(queryModule),
      answerDeadline_(this) {
  // Without a channel the module still works: uiReady() stays false, so viewers are handled as
  // having nobody to ask.
  ipc = core->getUiIpc();
  if (ipc) {
    ipc->addReader("vessinGenerate", this);
    ipc->addReader("vessinQueryResult", this);
  }
  vessinInboundEnableParam().addCallback(this);
  queryModule_->setVessinHandler(this);
}

// queryModule_ may dangle by now, so it is only compared with what the feature reports and used on
// a match.
SModuleVessin::~SModuleVessin() {
  // The query-connect module may have been dropped before this one.
  if (queryFeature_->findModule(core_) == queryModule_) queryModule_->setVessinHandler(nullptr);
  vessinInboundEnableParam().removeCallback(this);
  codeRequest_.reset();
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

bool SModuleVessin::uiReady() const {
  return ipc && ipc->isConnected();
}

void SModuleVessin::uiConnected(bool connected) {
  if (connected) {
    sendInboundEnable();
    return;
  }
  // Whoever was asked is gone and will not answer.
  if (pendingQuery_) settleUnanswered("User interface gone");
}

// The arguments can be ignored: sendInboundEnable reads the current value and priority itself.
void SModuleVessin::parameterChanged(plat::ConfigParameter*, int) {
  sendInboundEnable();
}

// A change made while no user interface is connected is not lost, because uiConnected sends the
// current state on connecting.
void SModuleVessin::sendInboundEnable() {
  if (!uiReady()) return;
  plat::BoolParameter& p = vessinInboundEnableParam();
  rdr::FramedOutStream& os = ipc->writeMsg("vessinInboundEnableChanged");
  // Two bytes, the value and then whether the policy file set it: the default goes out as 1, 0 and
  // a policy that switches it off as 0, 1.
  os.writeU8(p ? 1 : 0);
  os.writeU8(p.hasPriority(plat::kPriorityPolicyFile) ? 1 : 0);
  os.endMsg(true);
}

bool SModuleVessin::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  if (!name) return true;
  if (!std::strcmp(name, "vessinGenerate"))
    generateCode();
  else if (!std::strcmp(name, "vessinQueryResult"))
    answerQuery(in);
  return true;
}

void SModuleVessin::generateCode() {
  vlog.info("Generating code...");
  // A newer request supersedes an older one, which never answers.
  codeRequest_.reset();
  SCredentials* creds = joinMgr_->creds();
  if (!creds || !creds->isJoined()) {
    vlog.info("Generate Vessin code failed: not joined");
    sendGenerateResult(LOC_TRANSLATE("hostedremoteaccess_leavecloud_notjoined"));
    return;
  }
  // The answer comes later through codeResult; owning the request here is what lets a newer one or
  // the destructor drop it.
  codeRequest_ = std::make_unique<DirCodeGenerate>(*creds, this, creds->data().serverId.c_str());
}

// Code and error share one text field, the code winning and an empty string standing for neither.
// The expiry is only logged, not sent.
void SModuleVessin::codeResult(const char* code, plat::Time expiry,
                               const hosted::HostedException* error) {
  const char* text = code ? code : error ? error->str() : "";
  vlog.debug("Vessin code obtained: %s expiring: %lld", text, (long long)expiry);
  sendGenerateResult(text);
}

void SModuleVessin::sendGenerateResult(const char* text) {
  if (!uiReady()) return;
  rdr::FramedOutStream& os = ipc->writeMsg("vessinGenerateResult");
  os.writeString8(text);
  os.endMsg(true);
}

void SModuleVessin::queryConnect(svr::SConn* conn) {
  vlog.info("Querying vessin");
  // Switched off, the viewer is refused as when the feature is: it skipped
  // the login, and nothing else stops it.
  if (!vessinInboundEnableParam()) {
    vlog.info("Inbound one-time-code connections are off");
    conn->close(rfb::ConnClose(LOC_TRANSLATE("smisc_queryconnect_failed"), "QueryConnFailed",
                               rfb::ConnClose::kRefused));
    return;
  }
  if (pendingQuery_) {
    vlog.info("Already querying");
    conn->close(rfb::ServerInUse(LOC_TRANSLATE("smisc_queryconnect_already")));
    return;
  }
  // Checked before any state is set, so a viewer settled here leaves no open question behind.
  if (!uiReady()) {
    vlog.info("No user interface to ask");
    smisc::answerUnasked(conn, false);
    return;
  }
  plat::String name, email;
  // Only a hosted transport can name the peer; over any other the cast gives null and both strings
  // go out empty.
  if (auto* hio = dynamic_cast<hosted::HostedIo*>(conn->getIo()); hio && hio->peerUser()) {
    name = hio->peerUser()->name;
    email = hio->peerUser()->email;
  }
  pendingQuery_ = conn;
  // Starts at 0, so the first question carries 1. Wrapping is harmless, as the number is only
  // tested for equality.
  queryNumber_++;
  rdr::FramedOutStream& os = ipc->writeMsg("vessinQuery");
  os.writeString8(name.c_str());
  os.writeString8(email.c_str());
  os.writeU32(queryNumber_);
  os.endMsg(true);
  int secs = smisc::queryConnectTimeoutSecs();
  // A time-out of 1 second gives 1 * 1000 + 5000 = 6000 ms. At zero or below no timer runs, and
  // the question stays open until it is answered, cancelled or the user interface goes.
  if (secs > 0) answerDeadline_.start(secs * 1000 + kAnswerGraceMs);
}

void SModuleVessin::answerQuery(rdr::InStream& in) {
  plat::String text = in.readString8(true);
  bool timedOut = in.readU8() != 0;
  // The number of the question answered: an answer to one already settled
  // (sent before the user interface had our cancel) must not decide the
  // next viewer's.
  uint32_t number = 0;
  try {
    number = in.readU32();
  } catch (const rdr::EndOfMsg&) {
    vlog.error("Query answer without a query number dropped");
    return;
  }
  // Both tests are needed, since closing a question leaves queryNumber_ unchanged. With question 2
  // open, a late answer to 1 fails on the number; once 2 is settled, a repeated answer to 2 fails
  // on pendingQuery_.
  if (!pendingQuery_ || number != queryNumber_) {
    vlog.info("Ignoring the answer to query %u", unsigned(number));
    return;
  }
  kqauth::Permissions granted;
  // Text that does not parse, such as "f!%", still settles the question, as a refusal, instead of
  // leaving the viewer waiting.
  try {
    granted = kqauth::Permissions(text.c_str());
  } catch (const plat::Exception& e) {
    vlog.error("Query returned bad permissions: [%s] %s", e.type(), e.str());
    // A garbled answer grants nothing.
    granted = kqauth::Permissions();
  }
  // Cleared before the result is delivered, so that if the call leads back into this module it
  // finds no open question.
  svr::SConn* conn = pendingQuery_;
  pendingQuery_ = nullptr;
  answerDeadline_.stop();
  // Nobody chose: the server's own time-out answer holds, whatever came.
  if (timedOut) granted = smisc::queryTimeoutRights();
  conn->queryConnectResult(granted, timedOut);
}

void SModuleVessin::settleUnanswered(const char* why) {
  svr::SConn* conn = pendingQuery_;
  pendingQuery_ = nullptr;
  answerDeadline_.stop();
  if (!conn) return;
  vlog.info("%s: the question is settled unanswered", why);
  if (uiReady()) {
    // A failed write must not keep the connection from getting its result below.
    try {
      ipc->writeMsg("vessinQueryCancel").endMsg(true);
    } catch (const plat::Exception& e) {
      vlog.debug("vessinQueryCancel: %s", e.str());
    }
  }
  // Nothing granted there refuses the connection.
  conn->queryConnectResult(smisc::queryTimeoutRights(), true);
}

bool SModuleVessin::handleTimeout(plat::Timer*) {
  settleUnanswered("No answer in time");
  return false;
}

// The connection is withdrawing, so it gets no result. One that was refused while another was
// being asked about does not match and leaves that question open.
void SModuleVessin::cancelQuery(svr::SConn* conn) {
  if (conn != pendingQuery_) return;
  pendingQuery_ = nullptr;
  answerDeadline_.stop();
  if (!uiReady()) return;
  ipc->writeMsg("vessinQueryCancel").endMsg(true);
}

}  // namespace hostedremoteaccess
