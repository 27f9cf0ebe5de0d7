/*
 * Holds outgoing datagrams as spans over copied or borrowed bytes until the transport below takes
 * them. append adds one at the end and arms the timer; flush offers everything from first_ on as
 * one batch, advances first_ by the number taken and repeats until nothing waits or none is taken.
 * Sent entries stay in front until the queue empties or the next append removes them, so a partial
 * send by itself moves nothing.
 */
#include "kqcore/base/io/DgramSendQueue.h"

#include <cstring>

namespace io {

DgramSendQueue::DgramSendQueue(Callback* callback)
    : DgramWrapper(nullptr), callback_(callback), timer_(this) {}

DgramSendQueue::~DgramSendQueue() {
  timer_.stop();
}

void DgramSendQueue::setTransport(Dgram* transport) {
  if (transport == inner) return;
  if (inner) {
    try {
      // A failure of the old transport must not stop the change; clear drops whatever is left.
      flush();
    } catch (plat::Exception&) {
    }
  }
  clear();
  inner = transport;
}

int DgramSendQueue::queuedBytes() const noexcept {
  if (totals_.empty()) return 0;
  // The totals still include sent datagrams, so their share comes off: with totals_ {5, 10, 15}
  // and first_ 1, 15 - 5 = 10 bytes wait.
  size_t start = first_ > 0 ? totals_[size_t(first_ - 1)] : 0;
  return int(totals_.back() - start);
}

bool DgramSendQueue::full() const noexcept {
  return queuedDatagrams() >= kMaxDatagrams || queuedBytes() >= kMaxBytes;
}

void DgramSendQueue::dropSent() {
  // Some went out and some wait: move the waiting ones to the front.
  size_t sentSpans = ends_[size_t(first_ - 1)];
  size_t sentBytes = totals_[size_t(first_ - 1)];
  size_t copied = bytes_.size();
  for (size_t i = sentSpans; i < spans_.size(); i++)
    if (!spans_[i].data) {
      copied = spans_[i].offset;
      break;
    }
  bytes_.erase(bytes_.begin(), bytes_.begin() + ptrdiff_t(copied));
  spans_.erase(spans_.begin(), spans_.begin() + ptrdiff_t(sentSpans));
  for (Span& p : spans_)
    if (!p.data) p.offset -= copied;
  ends_.erase(ends_.begin(), ends_.begin() + first_);
  totals_.erase(totals_.begin(), totals_.begin() + first_);
  for (size_t& e : ends_) e -= sentSpans;
  for (size_t& t : totals_) t -= sentBytes;
  first_ = 0;
}

void DgramSendQueue::append(int count, const rdr::Bytes* ranges, uint64_t stable) {
  if (first_ > 0) dropSent();
  size_t total = totals_.empty() ? 0 : totals_.back();
  for (int i = 0; i < count; i++) {
    const rdr::Bytes& r = ranges[i];
    // The mask has 64 bits; testing i first keeps the shift in range, and later ranges are copied.
    if (i < 64 && (stable >> i & 1)) {
      spans_.push_back({r.data, 0, r.length});
    } else {
      spans_.push_back({nullptr, bytes_.size(), r.length});
      bytes_.insert(bytes_.end(), r.data, r.data + r.length);
    }
    total += size_t(r.length);
  }
  ends_.push_back(spans_.size());
  totals_.push_back(total);
  // An armed timer is left alone, so new datagrams do not bring forward a retry that is pending
  // after a refusal.
  if (!timer_.isArmed()) timer_.start(0);
}

void DgramSendQueue::sendStable(int count, const rdr::Bytes* ranges, uint64_t stable) {
  if (!inner) throw plat::Exception("No datagram transport");
  // flush may return false after sending a part, which still makes room; hence the second look at
  // full().
  if (full() && !flush() && full()) throw DgramDropException();
  append(count, ranges, stable);
  if (full()) flush();
}

void DgramSendQueue::copyStable() {
  // Starts behind the sent datagrams, whose borrowed bytes are no longer needed.
  size_t base = first_ > 0 ? ends_[size_t(first_ - 1)] : 0;
  for (size_t i = base; i < spans_.size(); i++) {
    Span& p = spans_[i];
    if (!p.data) continue;
    p.offset = bytes_.size();
    bytes_.insert(bytes_.end(), p.data, p.data + p.length);
    p.data = nullptr;
  }
}

bool DgramSendQueue::flush() {
  while (queuedDatagrams() > 0) {
    if (!inner) {
      clear();
      throw plat::Exception("No datagram transport");
    }
    ranges_.clear();
    outs_.clear();
    size_t base = first_ > 0 ? ends_[size_t(first_ - 1)] : 0;
    for (size_t i = base; i < spans_.size(); i++) {
      const Span& p = spans_[i];
      // Copied spans become pointers only now, because bytes_ may move its storage whenever it
      // grows.
      ranges_.push_back({p.length, p.data ? p.data : bytes_.data() + p.offset});
    }
    // ranges_ has its final size here, so pointers into it hold during the send. With ends_ {3, 6,
    // 9} and first_ 1, base is 3 and the two waiting datagrams start at ranges 0 and 3.
    size_t start = base;
    for (size_t i = size_t(first_); i < ends_.size(); i++) {
      outs_.push_back({int(ends_[i] - start), ranges_.data() + (start - base)});
      start = ends_[i];
    }
    int n;
    try {
      n = inner->sendBatch(int(outs_.size()), outs_.data());
    } catch (plat::Exception&) {
      clear();
      throw;
    }
    if (n <= 0) return false;  // the local queue below is full
    first_ += n;
  }
  clear();
  return true;
}

void DgramSendQueue::clear() {
  bytes_.clear();
  spans_.clear();
  ends_.clear();
  totals_.clear();
  first_ = 0;
  timer_.stop();
}

bool DgramSendQueue::handleTimeout(plat::Timer*) {
  try {
    if (!flush()) timer_.start(kRetryMs);
  } catch (plat::Exception& e) {
    if (callback_) callback_->sendQueueFailed(e);
  }
  return false;
}

}  // namespace io
