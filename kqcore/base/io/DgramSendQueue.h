// Collects what an owner sends during one pass of the event loop and hands
// it to the transport below in batches (Dgram::sendBatch): when the queue is
// full, when the owner flushes, and at the next pass otherwise. What the
// local queue below cannot take yet stays here in order and goes with the
// next attempt (retried after kRetryMs); a send that finds this queue full
// and the transport still refusing gets DgramDropException, as it would
// from the transport itself. A failure of a deferred send empties the queue
// and goes to the callback.
//
// The names, sizes, rate and attachment are the transport's; nothing is
// received through the queue (receive finds nothing, setHandler does
// nothing): the transport's own handler gets the datagrams.
//
// Runs on the thread of the owner's event loop; no locks.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/io/DgramWrapper.h"
#include "kqcore/base/plat/Timer.h"

namespace io {

class DgramSendQueue : public DgramWrapper, public plat::Timer::Callback {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    // A queued datagram could not be sent; nothing is queued any more. Must
    // not destroy the queue.
    virtual void sendQueueFailed(const plat::Exception& e) = 0;
  };

  static constexpr int kMaxDatagrams = 64;
  static constexpr int kMaxBytes = 128 * 1024;
  static constexpr int kRetryMs = 1;

  // Without a transport until setTransport.
  explicit DgramSendQueue(Callback* callback);
  ~DgramSendQueue() override;

  // What is queued goes to the old transport first, as far as it takes it;
  // the rest is dropped. Null: nothing more is sent.
  void setTransport(Dgram* transport);
  Dgram* transport() const noexcept { return inner; }

  // Queued; without a transport, plat::Exception "No datagram transport".
  void send(int count, const rdr::Bytes* ranges) override { sendStable(count, ranges, 0); }
  // The same, but the bytes of range i are not copied when bit i of
  // `stable` is set: the caller keeps them unchanged until the queue is
  // empty (queuedDatagrams() is 0) or until it calls copyStable.
  void sendStable(int count, const rdr::Bytes* ranges, uint64_t stable);
  // What waits stops referring to the caller's bytes.
  void copyStable();
  std::optional<rdr::Bytes> receive() override { return std::nullopt; }
  void setHandler(DgramHandler*) override {}
  int mtu() override { return inner ? inner->mtu() : 0; }
  int maxRecvSize() override { return inner ? inner->maxRecvSize() : 0; }
  void raiseMaxRecvSize(int size) override {
    if (inner) inner->raiseMaxRecvSize(size);
  }
  int64_t maxRate() override { return inner ? inner->maxRate() : -1; }

  // Sends what the transport takes now: true when nothing is left. Any
  // failure but a full local queue empties the queue and is thrown.
  bool flush();
  // Forgets what is queued.
  void clear();
  int queuedDatagrams() const noexcept { return int(ends_.size()) - first_; }
  int queuedBytes() const noexcept;

  bool handleTimeout(plat::Timer* timer) override;

 private:
  bool full() const noexcept;
  void append(int count, const rdr::Bytes* ranges, uint64_t stable);
  void dropSent();

  // Part of a queued datagram: the caller's bytes, or (data null) bytes_
  // from `offset`.
  struct Span {
    const uint8_t* data;
    size_t offset;
    int length;
  };
  Callback* callback_;
  // The copied bytes back to back, the spans of all datagrams in order;
  // per datagram, where its spans end and the bytes queued up to its end.
  std::vector<uint8_t> bytes_;
  std::vector<Span> spans_;
  std::vector<size_t> ends_;
  std::vector<size_t> totals_;
  // The first datagram not yet sent.
  int first_ = 0;
  std::vector<rdr::Bytes> ranges_;
  std::vector<DgramOut> outs_;
  plat::Timer timer_;
};

}  // namespace io
