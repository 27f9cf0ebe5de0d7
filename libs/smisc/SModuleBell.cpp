/*
 * Listens for "bell" on the core's user interface channel and passes each one to the core's
 * server.
 */
#include "libs/smisc/SModuleBell.h"

#include "kqcore/libs/svr/SServerRfb.h"
#include "libs/score/SModuleMgr.h"

namespace smisc {

score::SModule* SFeatureBell::createModule(score::SModuleMgr* core) {
  return new SModuleBell(core);
}

SModuleBell::SModuleBell(score::SModuleMgr* core) : score::SModule(core), core_(core) {
  ipc = core_->getUiIpc();
  ipc->addReader("bell", this);
}

SModuleBell::~SModuleBell() {
  // The channel must drop this reader before it is destroyed, or a later "bell" would reach a dead
  // object.
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

bool SModuleBell::readMsg(const char*, rdr::InStream&, io::MsgIpc*) {
  // Without a server the bell is lost, but the message still counts as read.
  if (svr::SServerRfb* server = core_->getServer()) server->bell();
  return true;
}

}  // namespace smisc
