/*
 * Accepts loopback connections and passes to the callback the one that opens with the announced 8
 * bytes. ioAccept() wraps an accepted transport in a Pending, kept in pending_ oldest first, which
 * collects the bytes and finishes through checked() or drop(); both destroy it. announce() has to
 * run before a connection can match. After an admission the next one needs both
 * connectionClosed(), which clears admitted_, and a fresh announce(), which makes a value valid
 * again.
 */
#include "app/ktvqserverui/FtWindowEndpoint.h"

#include <sys/socket.h>

#include <algorithm>

#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/io/TcpListener.h"
#include "kqcore/base/os/Entropy.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Timer.h"

namespace ui {

namespace {

plat::LogSrc vlog("FtWindowEndpoint");

}  // namespace

// Reads the first 8 bytes of an accepted connection without blocking,
// within kKeyWaitMs.
class FtWindowEndpoint::Pending : public io::IoHandler, private plat::Timer::Callback {
 public:
  Pending(FtWindowEndpoint* owner, io::Io* io) : owner_(owner), io_(io), timer_(this) {
    io->setHandler(this, true);
    // Started once, at accept: bytes that trickle in do not extend the time.
    timer_.start(kKeyWaitMs);
  }

  // May run several times: with 3 bytes buffered got_ stops at 3 and the next call goes on at
  // index 3. Nothing past the 8th byte is taken, so what follows stays in io->in for the later
  // handler.
  void ioReadable(io::Io* io) override {
    bool eof = false;
    try {
      while (got_ < kKeyLength && io->in->check(false, 1))
        bytes_[size_t(got_++)] = io->in->readU8();
    } catch (plat::Exception& e) {
      vlog.info("Connection from %s: %s", io->peerEndpoint(), e.str());
      eof = true;
    }
    if (got_ == kKeyLength) {
      owner_->checked(this, io, owner_->matches(bytes_.data()));
    } else if (eof) {
      owner_->checked(this, io, false);
    }
  }

  void ioShutdown(io::Io*) override {
    io_ = nullptr;
    owner_->checked(this, nullptr, false);
  }

  io::Io* io() const noexcept { return io_; }

 private:
  // drop() destroys this object, timer included, so no member may be touched after it.
  bool handleTimeout(plat::Timer*) override {
    vlog.error("Connection from %s closed: no key within %d ms", io_->peerEndpoint(), kKeyWaitMs);
    owner_->drop(this);
    return false;
  }

  FtWindowEndpoint* owner_;
  io::Io* io_;
  plat::Timer timer_;
  Key bytes_{};
  int got_ = 0;
};

FtWindowEndpoint::FtWindowEndpoint(Callback* callback)
    : callback_(callback), listener_(new io::TcpListener(0, AF_INET, true)) {
  endpoint_ = listener_->localAddress().endpointText();
  listener_->setAcceptor(this);
  vlog.info("Listening on %s", endpoint_.c_str());
}

FtWindowEndpoint::~FtWindowEndpoint() {
  listener_->setAcceptor(nullptr);
  for (auto& p : pending_)
    if (io::Io* io = p->io()) io->shutdown(false, false);
}

void FtWindowEndpoint::announce(io::MsgIpc& ipc) {
  // Replaces the value at once: a connection still waiting is compared with the new one when its
  // 8th byte arrives.
  os::getEntropy(key_.data(), kKeyLength);
  keyValid_ = true;
  rdr::FramedOutStream& os = ipc.writeMsg("ftEndpoint");
  os.writeString8(endpoint_.c_str());
  os.writeBytes(key_.data(), kKeyLength);
  os.endMsg(true);
}

void FtWindowEndpoint::ioAccept(io::Io* io) {
  if (pending_.size() >= kMaxWaiting) {
    Pending* oldest = pending_.front().get();
    vlog.error("Connection from %s closed: %zu others wait for their key",
               oldest->io()->peerEndpoint(), pending_.size());
    drop(oldest);
  }
  pending_.emplace_back(new Pending(this, io));
}

void FtWindowEndpoint::drop(Pending* pending) {
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const std::unique_ptr<Pending>& p) { return p.get() == pending; });
  // Taken out before the erase, so that the object lives until this function returns; its own
  // methods are still on the stack.
  std::unique_ptr<Pending> self = std::move(*it);
  pending_.erase(it);
  if (io::Io* io = self->io()) io->shutdown(false, false);
}

bool FtWindowEndpoint::matches(const uint8_t* bytes) const noexcept {
  // Compared in full whatever differs, so that timing tells nothing.
  uint8_t diff = keyValid_ ? 0 : 1;
  for (int i = 0; i < kKeyLength; i++) diff |= uint8_t(bytes[i] ^ key_[size_t(i)]);
  return diff == 0;
}

void FtWindowEndpoint::checked(Pending* pending, io::Io* io, bool good) {
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const std::unique_ptr<Pending>& p) { return p.get() == pending; });
  std::unique_ptr<Pending> self = std::move(*it);
  pending_.erase(it);
  if (!io) return;
  // Reached when a new value was announced while a connection is still up; this refusal leaves
  // that value valid.
  if (good && admitted_) {
    vlog.error("Connection from %s refused: already connected", io->peerEndpoint());
    good = false;
  } else if (!good) {
    vlog.error("Connection from %s refused: wrong key", io->peerEndpoint());
  }
  if (!good) {
    io->shutdown(false, false);
    return;
  }
  // The value admits one connection only.
  keyValid_ = false;
  admitted_ = true;
  // State is settled before the callback runs, so a call back into this object from there sees the
  // admission.
  vlog.info("Server connected from %s", io->peerEndpoint());
  callback_->ftConnectionAdmitted(io);
}

}  // namespace ui
