/*
 * A request takes one of two paths: a numeric host is parked in ready_ for deliverTimer_, anything
 * else joins waiting_ and is written to the channel. Answers carry no request number, so the front
 * of waiting_ is the request being answered, and that queue must keep its order and its cancelled
 * entries. A failed launch arms failTimer_, which then takes the same route as a lost connection
 * and fails what is waiting. The server half turns each request into one blocking lookup and one
 * answer.
 */
#include "kqcore/base/io/IpResolverIpc.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/plat/LogSrc.h"

namespace io {

namespace {

plat::LogSrc ipResolverIpcLog("IpResolverIpc");

const char kResolveMsg[] = "IpResolve";
const char kResultMsg[] = "IpResolveResult";
const char kCommsFailure[] = "Comms failure to IpResolveServer";

// Largest socket address accepted in an answer.
constexpr int kMaxAddrLen = 128;

}  // namespace

// ---- IpResolverIpc ----

plat::LogSrc& IpResolverIpc::log() {
  return ipResolverIpcLog;
}

IpResolverIpc::IpResolverIpc()
    : channel_(static_cast<MsgIpc::Callback*>(this), "IpResolverIpc", false),
      failTimer_(this),
      deliverTimer_(this) {
  ipc = &channel_;
  channel_.addReader(kResultMsg, this);
}

// Both timers stop first so that neither delivers during teardown. A callback with several entries
// is told once: waiting a, a and ready b give one call for a, then one for b.
IpResolverIpc::~IpResolverIpc() {
  failTimer_.stop();
  deliverTimer_.stop();
  std::vector<IpResolver::Callback*> told;
  auto tell = [&](IpResolver::Callback* cb) {
    if (!cb) return;
    for (IpResolver::Callback* t : told)
      if (t == cb) return;
    told.push_back(cb);
    cb->resolverDestroyed(this);
  };
  // The queues are emptied into locals, so a callback that calls cancel or queueLength finds empty
  // members and cannot disturb the loops below.
  std::deque<IpResolver::Callback*> waiting;
  waiting.swap(waiting_);
  std::deque<Ready> ready;
  ready.swap(ready_);
  for (IpResolver::Callback* cb : waiting) tell(cb);
  for (Ready& r : ready) tell(r.callback);
}

void IpResolverIpc::resolve(IpResolver::Callback* callback, const char* host, int port,
                            int family) {
  if (!host) host = "";
  try {
    IpInfo numeric(host, port);
    // A numeric host of the other family, such as "::1" with family 2, is not answered here. It
    // goes on to the server, whose lookup reports the failure.
    if (family == 0 || family == numeric.family()) {
      ready_.push_back(Ready{callback, std::move(numeric)});
      deliverTimer_.start(0);
      return;
    }
  } catch (plat::Exception&) {
    // Not a numeric address: the server looks it up.
  }
  // Queued before the launch and the write, so that a failure in either finds this request among
  // those to fail.
  waiting_.push_back(callback);
  // A launch has already failed and its timer is pending. This request shares that failure instead
  // of trying another launch.
  if (failTimer_.isArmed()) return;
  if (!channel_.isConnected()) {
    try {
      launchServer();
    } catch (plat::Exception& e) {
      ipResolverIpcLog.error("Failed to launch IpResolveServer: %s", e.str());
      failTimer_.start(0);
      return;
    }
  }
  try {
    plat::String bare;
    try {
      // "[fe80::1]" is sent as "fe80::1"; a host that unbracketHost rejects is sent as it came.
      bare = unbracketHost(host);
    } catch (plat::Exception&) {
      bare = plat::String(host);
    }
    rdr::FramedOutStream& out = channel_.writeMsg(kResolveMsg);
    out.writeString8(bare.c_str());
    out.writeU32(uint32_t(port));
    out.writeU32(uint32_t(family));
    out.endMsg(true);
  } catch (plat::Exception& e) {
    // A lost connection is reported through ipcClosed.
    ipResolverIpcLog.error("%s", e.str());
  }
}

void IpResolverIpc::cancel(IpResolver::Callback* callback) {
  if (!callback) return;
  // The entry is cleared, not erased: the server still answers it, and with one entry fewer every
  // later answer would reach the wrong callback.
  for (IpResolver::Callback*& cb : waiting_)
    if (cb == callback) cb = nullptr;
  for (Ready& r : ready_)
    if (r.callback == callback) r.callback = nullptr;
}

// Hands one answer to the oldest request, and returns false once it has closed the connection. The
// resolver must outlive the callback, because waiting_ and channel_ are used after it.
bool IpResolverIpc::readMsg(const char* /*name*/, rdr::InStream& in, MsgIpc* /*ipc*/) {
  // Everything is read before anything changes, so that running out of data
  // part-way leaves no trace.
  int status = in.readU8();
  std::vector<IpInfo> addresses;
  int code = 0;
  plat::String message;
  if (status == 0) {
    int count = in.readU16();
    // Callers are promised at least one address.
    if (count == 0) throw plat::Exception("IpResolveResult: no addresses");
    addresses.reserve(size_t(count));
    for (int i = 0; i < count; i++) {
      int len = in.readU16();
      // Checked before the read because buf has a fixed size: 128 bytes still fit, 129 are
      // refused.
      if (len > kMaxAddrLen) throw plat::Exception("IpResolveResult: bad address length");
      // Copied: the stream's window has no alignment for a sockaddr.
      unsigned char buf[kMaxAddrLen];
      const uint8_t* bytes = in.readBytes(buf, len);
      if (bytes != buf) memcpy(buf, bytes, size_t(len));
      addresses.emplace_back(reinterpret_cast<const struct sockaddr*>(buf), len);
    }
  } else if (status == 1 || status == 2) {
    // Only status 2 has a code ahead of the message. It travels unsigned, so 0xfffffffe becomes -2
    // again here.
    if (status == 2) code = int(in.readU32());
    message = in.readString8(true);
  } else {
    throw plat::Exception("IpResolveResult: bad status");
  }
  if (waiting_.empty()) throw plat::Exception("IpResolveResult: no request waiting");

  // Removed before the callback runs, so that a resolve or queueLength call from inside it sees
  // the queue without this request.
  IpResolver::Callback* cb = waiting_.front();
  waiting_.pop_front();
  if (status == 0) {
    if (ipResolverIpcLog.enabled(plat::LogSrc::kVerbose))
      for (const IpInfo& a : addresses) ipResolverIpcLog.verbose("Resolved %s", a.endpointText());
    if (cb) cb->resolved(this, addresses);
  } else {
    ipResolverIpcLog.debug("%s", message.c_str());
    if (cb) {
      if (status == 1)
        cb->resolveFailed(this, IpResolveException(message.c_str()));
      else
        cb->resolveFailed(this, GetAddrInfoException::withText(code, message.c_str()));
    }
  }
  // Tested after the callback: a request made inside it keeps the queue filled and the connection
  // in use.
  if (waiting_.empty() && channel_.isConnected()) {
    // The server thread ends when its connection closes.
    disconnect();
    return false;
  }
  return true;
}

void IpResolverIpc::failWaiting() {
  // Requests made from inside the callbacks stay queued for the next server.
  size_t n = waiting_.size();
  // With three waiting and the first callback asking again, three are popped and the new request
  // stays. The empty test guards front() should the queue shrink during a callback.
  for (size_t i = 0; i < n && !waiting_.empty(); i++) {
    IpResolver::Callback* cb = waiting_.front();
    waiting_.pop_front();
    if (cb) cb->resolveFailed(this, IpResolveException(kCommsFailure));
  }
}

void IpResolverIpc::shutdownSocket() {
  // Does nothing when the channel has no FdIo. The descriptor is only shut down, not closed, since
  // the FdIo still holds it.
  if (FdIo* f = dynamic_cast<FdIo*>(channel_.getIo()))
    if (f->fd >= 0) ::shutdown(f->fd, SHUT_RDWR);
}

void IpResolverIpc::disconnect() {
  shutdownSocket();
  channel_.close(false);
}

// Tells no callback; failing the waiting requests is left to ipcClosed.
void IpResolverIpc::ipcError(MsgIpc* /*ipc*/, const plat::Exception& e) {
  ipResolverIpcLog.error("%s", e.str());
  shutdownSocket();
}

void IpResolverIpc::ipcClosed(MsgIpc* /*ipc*/) {
  ipResolverIpcLog.debug("%s", kCommsFailure);
  failWaiting();
}

bool IpResolverIpc::handleTimeout(plat::Timer* timer) {
  if (timer == &failTimer_) {
    ipcClosed(&channel_);
    return false;
  }
  // Counted up front, so numeric requests made inside a callback wait for a later pass.
  size_t n = ready_.size();
  for (size_t i = 0; i < n && !ready_.empty(); i++) {
    Ready r = std::move(ready_.front());
    ready_.pop_front();
    if (r.callback) {
      std::vector<IpInfo> one;
      one.push_back(std::move(r.address));
      r.callback->resolved(this, one);
    }
  }
  return false;
}

// ---- IpResolveServer ----

IpResolveServer::IpResolveServer(MsgIpc* channel) {
  ipc = channel;
  channel->addReader(kResolveMsg, this);
}

// The lookup blocks this thread, so answers leave in request order, which the client relies on. A
// failed lookup is answered too, or later answers would slip by one.
bool IpResolveServer::readMsg(const char* /*name*/, rdr::InStream& in, MsgIpc* channel) {
  plat::String host = in.readString8(false);
  int port = int(in.readU32());
  int family = int(in.readU32());
  in.setCheckpoint();

  std::vector<IpInfo> addresses;
  int status = 0;
  int code = 0;
  plat::String message;
  try {
    resolveHost(addresses, host.c_str(), port, family);
    // The count travels as a U16: 65536 would be written as 0, which the client refuses.
    if (addresses.size() > 65535) addresses.resize(65535);
  } catch (GetAddrInfoException& e) {
    status = 2;
    code = e.getCode();
    message = plat::String(e.str());
  } catch (plat::Exception& e) {
    status = 1;
    message = plat::String(e.str());
  }

  rdr::FramedOutStream& out = channel->writeMsg(kResultMsg);
  out.writeU8(uint8_t(status));
  if (status == 0) {
    out.writeU16(uint16_t(addresses.size()));
    for (const IpInfo& a : addresses) {
      out.writeU16(uint16_t(a.sockAddrLen()));
      out.writeBytes(a.sockAddr(), a.sockAddrLen());
    }
  } else {
    if (status == 2) out.writeU32(uint32_t(code));
    out.writeString8(message.c_str());
  }
  out.endMsg(true);
  return true;
}

}  // namespace io
