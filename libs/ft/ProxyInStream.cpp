#include "libs/ft/ProxyInStream.h"

#include <algorithm>
#include <atomic>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "libs/ft/Extension.h"
#include "libs/ft/ProxyDownloadManager.h"
#include "libs/ft/ProxyExtension.h"
#include "libs/ft/UploadManager.h"

namespace ft::proxy {

namespace {
plat::LogSrc inLog("ProxyInStream");
// How long data toward the window may wait for more to join it.
constexpr int kGatherMs = 1;
std::atomic<int> processHighWater{0};
}  // namespace

int InStream::highWater() {
  return processHighWater.load();
}

void InStream::resetHighWater() {
  processHighWater = 0;
}

InStream::InStream(int ringSize, rfb::Connection* d, ft::UploadManager* dm,
                   proxy::DownloadManager* src, const FileId& fid, const char* name,
                   uint64_t offset)
    : rdr::CircularInStream(ringSize),
      size(ringSize > 0 ? ringSize : 1),
      destMgr(dm),
      dest(d),
      source(src),
      id(fid),
      baseOffset(offset),
      kick(this) {
  toWindow = dynamic_cast<ProxyExtension*>(destMgr->getExtension()) != nullptr;
  fromWindow = dynamic_cast<ProxyExtension*>(source->getExtension()) != nullptr;
  lastCheckpoint = pos();
  source->addStream(id, this);
  try {
    source->requestFile(id, name, offset, UINT64_MAX);
  } catch (plat::Exception&) {
    source->finishStream(id, nullptr);
    throw;
  }
  source->writePendingRequests();
}

InStream::~InStream() {
  kick.stop();
  if (ended || !source) return;
  // The destination went first: nothing may reach it from here on.
  dest = nullptr;
  destMgr = nullptr;
  proxy::DownloadManager* src = source;
  source = nullptr;
  if (!destFailure.isNull())
    src->failStream(id, destFailure.c_str());
  else
    src->cancel(id);
}

uint64_t InStream::window() {
  uint64_t room = baseOffset + uint64_t(size - bytesHeld());
  // The window program, a local source, is offered drained room in steps
  // of half the ring, or all of it once the ring is empty: a new limit for
  // every message relayed would wake it for every one.
  if (!fromWindow || room >= offered + uint64_t(size / 2) || bytesHeld() == 0) offered = room;
  return offered;
}

void InStream::data(const uint8_t* bytes, uint32_t length) {
  try {
    if (length > uint32_t(size - bytesHeld())) throw rdr::OutStreamFull();
    write(bytes, int(length));
  } catch (plat::Exception&) {
    // A source that ignores its window: the file cannot be relayed whole.
    error = plat::String::format("Relay buffer overflow (%u bytes, %d free)", length,
                                 size - bytesHeld());
    throw plat::Exception(error.c_str());
  }
  baseOffset += length;
  received += length;
  peak = std::max(peak, bytesHeld());
  if (peak > processHighWater.load()) processHighWater = peak;
  kickDest = true;
  // Toward the window program the data goes once a quarter of the ring has
  // gathered, or a moment after it came: a message at a time would wake it
  // for every one.
  if (!toWindow || bytesHeld() >= size / 4)
    kick.start(0);
  else if (!kick.isArmed())
    kick.start(kGatherMs);
}

void InStream::end(const char* message) {
  if (ended) return;
  ended = true;
  source = nullptr;
  close();
  if (message && *message) {
    inLog.error("closed: %s", message);
    if (error.isNull()) error = plat::String(message);
  }
  kickDest = true;
  kick.start(0);
}

void InStream::setCheckpoint() {
  rdr::CircularInStream::setCheckpoint();
  int now = pos();
  uint32_t freed = uint32_t(now) - uint32_t(lastCheckpoint);
  lastCheckpoint = now;
  if (!freed) return;
  consumed += freed;
  if (!ended) {
    kickSource = true;
    kick.start(0);
  }
}

bool InStream::overrun(int itemSize) {
  try {
    return rdr::CircularInStream::overrun(itemSize);
  } catch (rdr::EndOfStream&) {
    // A source that failed never reads as a complete file.
    if (!error.isNull()) throw plat::Exception(error.c_str());
    throw;
  }
}

bool InStream::handleTimeout(plat::Timer*) {
  bool toSource = kickSource && source;
  bool toDest = kickDest && dest;
  kickSource = kickDest = false;
  // The destination's pass may finish the transfer and destroy this stream.
  rfb::Connection* d = dest;
  ft::UploadManager* dm = destMgr;
  try {
    if (toSource) source->getExtension()->scheduleWriteMsg(source->getConnection());
    if (toDest) dm->getExtension()->scheduleWriteMsg(d);
  } catch (plat::Exception& e) {
    inLog.error("%s", e.str());
  }
  return false;
}

}  // namespace ft::proxy
