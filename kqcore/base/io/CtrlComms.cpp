/*
 * Keeps a table of named readers and a list of live channels in step. A change of readers goes
 * into the table, for connections still to come, and to each channel already listed. An accepted
 * transport has its peer's credentials checked first, then is wrapped in a channel, listed and
 * given the table's readers. A channel leaves the list when it reports its end through ipcClosed
 * or when its setup throws.
 */
#include "kqcore/base/io/CtrlComms.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/plat/LogSrc.h"

namespace io {

namespace {

plat::LogSrc ctrlCommsLog("CtrlComms");

}  // namespace

CtrlComms::CtrlComms() = default;

CtrlComms::~CtrlComms() {
  // Destroying a channel closes its transport without telling us.
  connections_.clear();
  handlers_.clear();
}

void CtrlComms::addReader(const char* name, MsgIpc::Reader* reader) {
  auto it = handlers_.find(name);
  if (it != handlers_.end())
    it->second = reader;
  else
    handlers_.emplace(plat::String(name), reader);
  for (auto& c : connections_) c->addReader(name, reader);
}

void CtrlComms::removeReader(const char* name) {
  auto it = handlers_.find(name);
  if (it != handlers_.end()) handlers_.erase(it);
  for (auto& c : connections_) c->removeReader(name);
}

void CtrlComms::removeReader(MsgIpc::Reader* reader) {
  for (auto it = handlers_.begin(); it != handlers_.end();) {
    // One reader may stand under several names, so the walk goes through the whole table. erase
    // returns the next position, hence the step only when an entry is kept.
    if (it->second == reader)
      it = handlers_.erase(it);
    else
      ++it;
  }
  for (auto& c : connections_) c->removeReader(reader);
}

bool CtrlComms::hasConnection(MsgIpc* ipc) const {
  for (auto& c : connections_)
    if (c.get() == ipc) return true;
  return false;
}

bool CtrlComms::peerAllowed(Io* io) {
  FdIo* fdIo = dynamic_cast<FdIo*>(io);
  struct ucred cred = {};
  socklen_t len = sizeof cred;
  // A wrapper around a descriptor transport fails the cast and is refused as well.
  if (!fdIo || fdIo->fd < 0) {
    ctrlCommsLog.error("Refusing control connection %s: peer credentials unavailable",
                       io->displayName());
    return false;
  }
  if (getsockopt(fdIo->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    plat::SystemException e("getsockopt(SO_PEERCRED)", errno);
    ctrlCommsLog.error("Refusing control connection %s: %s", io->displayName(), e.str());
    return false;
  }
  if (cred.uid == 0 || cred.uid == geteuid()) return true;
  ctrlCommsLog.error("Refusing control connection %s: peer uid %u (pid %d) is not allowed",
                     io->displayName(), unsigned(cred.uid), int(cred.pid));
  return false;
}

void CtrlComms::ioAccept(Io* io) {
  if (!peerAllowed(io)) {
    io->shutdown(false, false);
    return;
  }
  plat::SharedPtr<MsgIpc> channel;
  // Tells the catch block who closes the transport: we do until the channel's ioAccept has
  // returned, the channel does afterwards.
  bool handedOver = false;
  try {
    ctrlCommsLog.info("connected: %s", io->displayName());
    channel.reset(new MsgIpc(this, "CtrlComms", false, true));
    channel->setReplyBadMsg(true);
    channel->setWholeFrames(true);
    channel->ioAccept(io);
    handedOver = true;
    connections_.push_back(channel);
    for (auto& [name, reader] : handlers_) channel->addReader(name.c_str(), reader);
  } catch (plat::Exception& e) {
    ctrlCommsLog.error("%s", e.str());
    if (!handedOver) io->shutdown(false, false);
    // The exception may come before or after the channel was listed, so finding no entry is normal
    // here.
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (*it == channel) {
        connections_.erase(it);
        break;
      }
    }
  }
}

void CtrlComms::ipcClosed(MsgIpc* ipc) {
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->get() == ipc) {
      // Keep the channel alive until it has been unlinked.
      plat::SharedPtr<MsgIpc> last = *it;
      connections_.erase(it);
      return;
    }
  }
}

}  // namespace io
