/*
 * Runs the server side of the negotiation as a loop over the remaining flows. start() fetches the
 * usable flows and makes the first offer; processMsg() takes the client's choice, creates the
 * method and then feeds it exchange messages. When a method is done, completeStep() advances or
 * prunes the flows and makes the next offer, or hands the session over if a flow has no steps
 * left. A method delivers its session through sessionReady(), either during its processMsg() or
 * later from outside, and the step is completed in a different place for each.
 */
#include "kqcore/libs/kqauth/SAuthProtoImpl.h"

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/kqauth/KqauthMessages.h"
#include "kqcore/libs/kqauth/SAuth.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "kqcore/libs/kqauth/SSession.h"

namespace kqauth {

namespace {
plat::LogSrc sAuthProtoImplLog("SAuthProtoImpl");
// The comma expression runs the registration during static initialisation and yields 0; nothing
// reads the constant.
[[maybe_unused]] const int sAuthProtoImplRegistered = (registerKqauthMessages(), 0);
constexpr int msgTypeAuthExchange = kMsgAuthExchange;
}  // namespace

std::unique_ptr<SAuthProto> SAuthProtoFactoryImpl::create(SAuthProtoCallback* callback) {
  return std::make_unique<SAuthProtoImpl>(callback, mgr);
}

SAuthProtoImpl::SAuthProtoImpl(SAuthProtoCallback* callback, SAuthFactoryMgr* mgr)
    : callback(callback), mgr(mgr) {}

SAuthProtoImpl::~SAuthProtoImpl() = default;

void SAuthProtoImpl::start() {
  mgr->getFlows(flows, callback->getIoFlags());
  for (const AuthFlow& f : flows) {
    if (!f.empty()) continue;
    sAuthProtoImplLog.info("No auth required");
    // Must come before makeOffer(), which hands this session over as soon as it sees the empty
    // flow. One session serves however many empty flows there are.
    session = mgr->createNoneSession();
    break;
  }
  makeOffer();
}

void SAuthProtoImpl::makeOffer() {
  for (const AuthFlow& f : flows) {
    // A flow without steps left ends the negotiation, even if other flows still have steps. This
    // loop also guarantees f[0] below.
    if (f.empty()) {
      callback->authenticated(std::move(session));
      return;
    }
  }
  requests.clear();
  // Set before the factories are asked for offer data, because they receive this object and can
  // call backends().
  currentBackends = firstStepBackends(flows, kAnyAuthMethod);
  SAuthFlows offered;
  for (AuthFlow& f : flows) {
    uint32_t m = f[0].method;
    // Written aside, so a method that declines leaves no bytes in the offer, and the number of
    // requests is known before the message starts.
    rdr::MemOutStream scratch;
    if (!mgr->writeRequestData(int(m), this, scratch)) continue;
    AuthRequest r;
    r.method = m;
    r.data.assign(scratch.data(), scratch.length());
    requests.push_back(std::move(r));
    sAuthProtoImplLog.info("Offering auth method %s(%d) [required=%d]", authMethodName(m).c_str(),
                           int(m), 1);
    // Flows whose first method declined are left out of this list and so are lost for later steps
    // as well. Two flows that begin with the same method give two requests.
    offered.push_back(std::move(f));
  }
  flows = std::move(offered);
  if (requests.empty()) {
    const char* key =
        failedMethods.empty() ? "kqauth_no_auth_methods_initial" : "kqauth_no_auth_methods_left";
    throw rfb::ConnClose(kqauthText(key), "NoAuthMethods", rfb::ConnClose::kRefused);
  }
  rdr::OutStream* os = callback->startMsg(kMsgAuthOffer);
  os->writeU8(1);
  writeAuthRequests(*os, requests);
  callback->endMsg(true);
  expectMsgType = kMsgAuthChoice;
}

bool SAuthProtoImpl::processMsg(int type) {
  if (type != expectMsgType) throw plat::ProtocolError("invalid auth msg type %d", type);
  if (type == kMsgAuthExchange) {
    // While the flag is set, sessionReady() only stores the session. Completing the step there
    // would destroy auth while its own processMsg() is still running.
    bool was = inProcessMsg;
    inProcessMsg = true;
    bool consumed;
    try {
      consumed = auth->processMsg();
    } catch (...) {
      inProcessMsg = was;
      throw;
    }
    inProcessMsg = was;
    if (!consumed) return false;
    if (auth && auth->isDone()) completeStep();
    return true;
  }
  PLAT_ASSERT(!auth);
  uint32_t m = callback->getInStream()->readU16();
  const AuthRequest* r = findAuthRequest(requests, m);
  if (!r) throw plat::ProtocolError("selected method was not offered");
  sAuthProtoImplLog.info("Client chose auth method %s(%d)", authMethodName(m).c_str(), int(m));
  // Copied because r points into requests, which is cleared next.
  plat::MBuf<unsigned char> data(r->data);
  requests.clear();
  expectMsgType = kMsgAuthExchange;
  // Narrowed from the back-ends of the whole offer to those of the flows that begin with the
  // chosen method.
  currentBackends = firstStepBackends(flows, m);
  auth = mgr->create(int(m), this, data.length(), data.data());
  auth->start();
  return true;
}

void SAuthProtoImpl::completeStep() {
  PLAT_ASSERT(auth);
  uint32_t m = uint32_t(auth->getMethod());
  if (auth->hasSucceeded()) {
    PLAT_ASSERT(session);
    const char* backend = session->lastBackend();
    // The guest verifier takes part in every user-and-password step, beside
    // the back-ends the flows name: its session passes the step of each
    // flow that offered the method.
    if (m == kAuthUserPasswd && !flowsBeginWith(flows, m, backend))
      advanceFlowsPastMethod(flows, m);
    else
      advanceFlows(flows, m, backend);
  } else {
    // A method that allows a retry is not recorded, so its flows stay and the next offer includes
    // it again. A recorded one removes each remaining flow that uses it, even as a later step.
    if (!auth->allowRetry()) failedMethods.push_back(m);
    removeFlowsUsingMethods(flows, failedMethods);
  }
  currentBackends.clear();
  auth.reset();
  makeOffer();
}

void SAuthProtoImpl::sessionReady(std::unique_ptr<SSession> s) {
  PLAT_ASSERT(expectMsgType == msgTypeAuthExchange);
  // A method that was refused hands over no session; earlier steps keep
  // theirs.
  if (s && !session)
    session = std::move(s);
  else if (s)
    session->merge(*s);
  // During processMsg() the caller completes the step once the method reports it is done.
  // Otherwise it is completed here, which can destroy the calling method, so that method must have
  // set its result beforehand.
  if (inProcessMsg) return;
  try {
    completeStep();
  } catch (rfb::ConnClose& e) {
    // No processMsg() caller is there to catch the exception on this path, so it is reported
    // through the callback instead.
    callback->authClose(e);
  } catch (plat::Exception& e) {
    callback->authClose(rfb::ConnClose(e.str(), e.type(), rfb::ConnClose::kError));
  }
}

void SAuthProtoImpl::authClose(const rfb::ConnClose& reason) {
  callback->authClose(reason);
}

void SAuthProtoImpl::authCloseEx(const plat::Exception& e) {
  callback->authCloseEx(e);
}

void SAuthProtoImpl::getSessionId(int* length, const uint8_t** data) {
  callback->getSessionId(length, data);
}

}  // namespace kqauth
