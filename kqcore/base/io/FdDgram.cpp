#include "kqcore/base/io/FdDgram.h"

#include "kqcore/base/io/FdManager.h"
#include "kqcore/base/io/SocketUtil.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"

namespace io {

namespace {

plat::LogSrc fdDgramLog("FdDgram");

}  // namespace

FdDgram::FdDgram(int fd_, bool owns) : FdHandler(fd_, owns) {
  initSocketUtil();
  setFdBlocking(fd, false);
}

FdDgram::~FdDgram() {
  setHandler(nullptr);
}

void FdDgram::setHandler(DgramHandler* h) {
  if (!dgramHandler && !h) return;
  dgramHandler = h;
  if (!fdMgr) fdMgr = FdManager::current();
  PLAT_ASSERT(fdMgr);
  if (h) {
    fdMgr->registerHandler(this, true);
    fdMgr->setInterest(this, true, false, false, false, false);
    return;
  }
  // The interest goes with the handler: a loop that still watched the
  // descriptor would read this object after it is freed, and a live socket
  // left readable would keep every wait from blocking.
  fdMgr->setInterest(this, false, false, false, false, false);
  fdMgr->registerHandler(this, false);
  fdMgr = nullptr;
}

void FdDgram::raiseMaxRecvSize(int size) {
  if (size > maxRecvSize_) maxRecvSize_ = size;
}

void FdDgram::readable() {
  DgramHandler* handler = dgramHandler;
  PLAT_ASSERT(handler);
  try {
    handler->dgramReadable(this);
  } catch (plat::Exception& e) {
    fdDgramLog.info("Read error: %s", e.str());
  }
}

void FdDgram::fdManagerDestroyed() {
  dgramHandler = nullptr;
  fdMgr = nullptr;
}

}  // namespace io
