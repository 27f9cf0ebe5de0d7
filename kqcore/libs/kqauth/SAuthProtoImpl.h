// The server's authentication negotiation: offers the methods with which the
// remaining flows can go on, runs the chosen method and advances the flows
// until one is complete.
#pragma once

#include <memory>
#include <vector>

#include "kqcore/libs/kqauth/AuthMethod.h"
#include "kqcore/libs/kqauth/SAuthFlows.h"
#include "kqcore/libs/kqauth/SAuthProto.h"
#include "kqcore/libs/kqauth/SConn.h"

namespace kqauth {

class SAuth;

// Is also the SConn that its methods talk to: stream and connection calls go on to callback, while
// backends() and getSession() answer from the state kept here.
class SAuthProtoImpl : public SAuthProto, public SConn {
 public:
  SAuthProtoImpl(SAuthProtoCallback* callback, SAuthFactoryMgr* mgr);
  // Defined in the .cpp file, because the unique_ptr to SAuth needs the complete type to destroy
  // it.
  ~SAuthProtoImpl() override;

  void start() override;
  bool processMsg(int type) override;

  const std::vector<plat::String>& backends() override { return currentBackends; }
  int reservedAttribute() override { return callback->reservedAttribute(); }
  const io::IoFlag& getIoFlags() override { return callback->getIoFlags(); }
  io::Io* getIo() override { return callback->getIo(); }
  SSession* getSession() override { return session.get(); }
  void authClose(const rfb::ConnClose& reason) override;
  void authCloseEx(const plat::Exception& e) override;
  void getSessionId(int* length, const uint8_t** data) override;
  rdr::InStream* getInStream() override { return callback->getInStream(); }
  rdr::OutStream* startMsg(int type) override { return callback->startMsg(type); }
  void endMsg(bool flush) override { callback->endMsg(flush); }
  void sessionReady(std::unique_ptr<SSession> s) override;
  void suspendMsgs(bool suspend) override { callback->suspendMsgs(suspend); }

 private:
  void makeOffer();
  void completeStep();

  // Not owned, like mgr; both must outlive this object.
  SAuthProtoCallback* callback;
  SAuthFactoryMgr* mgr;
  // Set from the client's choice until the step completes; null while a choice is awaited.
  std::unique_ptr<SAuth> auth;
  // Gathers the sessions of the passed steps by merging, and moves to the callback at the end.
  std::unique_ptr<SSession> session;
  // What is still open: passed steps are cut off, and flows that can no longer succeed are
  // removed.
  SAuthFlows flows;
  // Methods that failed without allowing a retry; kept for the whole negotiation.
  std::vector<uint32_t> failedMethods;
  // First-step back-ends of the current offer, then of the chosen method.
  std::vector<plat::String> currentBackends;
  AuthRequests requests;
  // Switches between choice and exchange; any other type is a protocol error.
  int expectMsgType = kMsgAuthChoice;
  bool inProcessMsg = false;
};

}  // namespace kqauth
