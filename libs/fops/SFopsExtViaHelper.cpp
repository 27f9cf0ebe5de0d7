/*
 * Checks the transfer permission on each call, then passes the payload to the connection's own
 * SFopsConnProcess, which is made on the first permitted payload and kept until that connection is
 * disabled or closeAll() runs.
 */
#include "libs/fops/SFopsExtViaHelper.h"

#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/svr/SConn.h"
#include "libs/fops/ReadReady.h"
#include "libs/score/SModuleMgr.h"

namespace fops {

namespace {

bool mayTransfer(svr::SConn* conn) {
  kqauth::SSessionWithPerms* session = conn ? conn->getSessionWithPerms() : nullptr;
  return session && session->getPermissions().isGranted('t');
}

}  // namespace

SFopsExtViaHelper::SFopsExtViaHelper(score::SModuleMgr* core)
    : helper_(core->getUserHelper()), ui_(core->getUiIpc()) {}

SFopsExtViaHelper::~SFopsExtViaHelper() = default;

SFopsConnProcess* SFopsExtViaHelper::find(rfb::Connection* conn) const {
  auto it = helpers_.find(conn);
  return it == helpers_.end() ? nullptr : it->second.get();
}

bool SFopsExtViaHelper::processMsg(rdr::InStream& in, rfb::Connection* conn) {
  auto* sconn = dynamic_cast<svr::SConn*>(conn);
  // Without the permission nothing moves: the payload is consumed unread.
  if (!mayTransfer(sconn)) return skipReady(in) == ReadResult::End;
  // A new connection gets a null entry here, filled just below.
  auto& owner = helpers_[conn];
  if (!owner) owner = std::make_unique<SFopsConnProcess>(conn, ui_, helper_);
  sconn->restartIdleTimer();
  return owner->processMsg(in);
}

void SFopsExtViaHelper::setEnabled(rfb::Connection* conn, bool enabled) {
  if (!enabled) helpers_.erase(conn);
}

void SFopsExtViaHelper::closeAll() {
  // The notices go out before the owners are destroyed, since destruction cancels a running launch
  // and closes the channel.
  for (auto& [conn, owner] : helpers_) SFopsProxy::sendNotice(conn, "ClientClose");
  helpers_.clear();
}

}  // namespace fops
