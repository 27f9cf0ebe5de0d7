/*
 * Moves log messages from a bounded queue, filled by any thread, to a channel. write appends under
 * the mutex and kicks the loop thread; kicked, readMsg and the fatal hook all end in flush, which
 * takes the whole queue under the mutex and sends it without. Sending needs both a channel and a
 * level received on it, so setIpc closes that gate and "setLogLevel" opens it.
 */
#include "kqcore/base/io/LogDestIpc.h"

#include <cstring>
#include <utility>

#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/FatalHooks.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace io {

namespace {

const char* const kMarkerSrc = "LogDestIpc";
const char* const kMarkerText = "Too many messages, discarding further ones";

void flushForFatal() {
  LogDestIpc::instance().flush();
}

}  // namespace

LogDestIpc& LogDestIpc::instance() {
  static LogDestIpc* inst = [] {
    LogDestIpc* d = new LogDestIpc;
    plat::setIpcLogFlushHook(flushForFatal);
    // `Log` may already name "ipc": route to it now that it exists.
    plat::LogSrc::applyLogParam();
    return d;
  }();
  return *inst;
}

// The destination has to exist before the parameter is applied, since the setting refers to it by
// name.
void LogDestIpc::routeAllLogging() {
  instance();
  plat::LogSrc::logParam().setParam("*:ipc:110", plat::kPriorityPreference);
  plat::LogSrc::applyLogParam();
  plat::LogSrc::setLoggingInitialised();
}

LogDestIpc::LogDestIpc() : plat::LogDest("ipc") {}

void LogDestIpc::setIpc(MsgIpc* channel) {
  bool levelChanged;
  {
    plat::Lock l(mutex_);
    if (channel_ && channel_ != channel) channel_->removeReader(this);
    channel_ = channel;
    ipc = channel;
    levelReceived_ = false;
    // Compared before setLevel overwrites the old value; thresholds are recomputed after the lock
    // is released, so code run by that can log through write.
    levelChanged = getLevel() != kNoLimit;
    setLevel(kNoLimit);
    if (channel) {
      channel->addReader("setLogLevel", this);
      kicker_.reset(new plat::Kicker(this));
    } else {
      kicker_.reset();
    }
  }
  if (levelChanged) plat::LogSrc::updateAllThresholds();
}

void LogDestIpc::discardQueue() {
  plat::Lock l(mutex_);
  queue_.clear();
}

MsgIpc* LogDestIpc::getIpc() {
  plat::Lock l(mutex_);
  return channel_;
}

bool LogDestIpc::levelReceived() {
  plat::Lock l(mutex_);
  return levelReceived_;
}

int LogDestIpc::queued() {
  plat::Lock l(mutex_);
  return int(queue_.size());
}

// Entries 1 to 1000 are stored, the next call stores the marker in place of its message, and from
// 1001 entries on calls return at once. The marker has level 0, so a receiver's level of 0 or more
// lets it through.
void LogDestIpc::write(int level, const char* srcName, const char* text) {
  plat::Lock l(mutex_);
  size_t n = queue_.size();
  if (level > getLevel() || n > size_t(kCapacity)) return;
  if (n == size_t(kCapacity))
    queue_.push_back({0, plat::String(kMarkerSrc), plat::String(kMarkerText)});
  else
    queue_.push_back({level, plat::String(srcName), plat::String(text)});
  // Nothing is sent from the writing thread: the loop thread is woken.
  if (channel_ && levelReceived_ && kicker_) kicker_->kick();
}

void LogDestIpc::flush() {
  std::vector<Entry> taken;
  MsgIpc* channel;
  int level;
  {
    plat::Lock l(mutex_);
    if (!levelReceived_ || !channel_) return;
    // Sending happens outside the lock because it may itself log, which would enter write and need
    // the mutex.
    taken.swap(queue_);
    channel = channel_;
    level = getLevel();
  }
  try {
    for (const Entry& e : taken) {
      // Messages queued before the level arrived were admitted without a limit, so they are
      // filtered here: with level 30, a queued 100 is dropped.
      if (e.level > level) continue;
      rdr::FramedOutStream& out = channel->writeMsg("logMsg");
      out.writeU32(uint32_t(e.level));
      out.writeString8(e.srcName.c_str());
      out.writeString32(e.text.c_str(), kMaxText);
      out.endMsg(false);
    }
    channel->getOutStream().flush();
  } catch (plat::Exception&) {
    // The channel's own error path ends a broken connection; what was taken
    // is lost with it.
  }
}

void LogDestIpc::kicked(plat::Kicker*) {
  flush();
}

bool LogDestIpc::readMsg(const char* name, rdr::InStream& in, MsgIpc*) {
  if (std::strcmp(name, "setLogLevel") != 0) return true;
  int level = int(in.readU32());
  {
    plat::Lock l(mutex_);
    setLevel(level);
    levelReceived_ = true;
  }
  plat::LogSrc::updateAllThresholds();
  // Sends what waited for the level; levelReceived_ must be set by now or flush would return at
  // once.
  flush();
  return true;
}

void LogDestIpc::ipcDestroyed(MsgIpc* m) {
  {
    plat::Lock l(mutex_);
    // The end of an earlier channel must not disturb the current one.
    if (channel_ == m) {
      channel_ = nullptr;
      levelReceived_ = false;
      kicker_.reset();
    }
  }
  MsgIpc::Reader::ipcDestroyed(m);
}

}  // namespace io
