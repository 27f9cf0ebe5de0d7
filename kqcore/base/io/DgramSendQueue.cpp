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
      flush();
    } catch (plat::Exception&) {
    }
  }
  clear();
  inner = transport;
}

int DgramSendQueue::queuedBytes() const noexcept {
  size_t start = first_ > 0 ? ends_[size_t(first_ - 1)] : 0;
  return int(bytes_.size() - start);
}

bool DgramSendQueue::full() const noexcept {
  return queuedDatagrams() >= kMaxDatagrams || queuedBytes() >= kMaxBytes;
}

void DgramSendQueue::append(int count, const rdr::Bytes* ranges) {
  if (first_ > 0) {
    // Some went out and some wait: move the waiting ones to the front.
    size_t sent = ends_[size_t(first_ - 1)];
    bytes_.erase(bytes_.begin(), bytes_.begin() + ptrdiff_t(sent));
    ends_.erase(ends_.begin(), ends_.begin() + first_);
    for (size_t& e : ends_) e -= sent;
    first_ = 0;
  }
  for (int i = 0; i < count; i++)
    bytes_.insert(bytes_.end(), ranges[i].data, ranges[i].data + ranges[i].length);
  ends_.push_back(bytes_.size());
  if (!timer_.isArmed()) timer_.start(0);
}

void DgramSendQueue::send(int count, const rdr::Bytes* ranges) {
  if (!inner) throw plat::Exception("No datagram transport");
  if (full() && !flush() && full()) throw DgramDropException();
  append(count, ranges);
  if (full()) flush();
}

bool DgramSendQueue::flush() {
  while (queuedDatagrams() > 0) {
    if (!inner) {
      clear();
      throw plat::Exception("No datagram transport");
    }
    ranges_.clear();
    outs_.clear();
    size_t start = first_ > 0 ? ends_[size_t(first_ - 1)] : 0;
    for (size_t i = size_t(first_); i < ends_.size(); i++) {
      ranges_.push_back({int(ends_[i] - start), bytes_.data() + start});
      start = ends_[i];
    }
    for (rdr::Bytes& r : ranges_) outs_.push_back({1, &r});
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
  ends_.clear();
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
