// Test helper: a non-blocking input stream whose data arrives in steps.
#pragma once

#include <vector>

#include "kqcore/base/rdr/InStream.h"

namespace crypto::test {

// Rewindable stream over `data`, of which only the first `available()`
// bytes have "arrived"; more arrive with `arrive`.
class DripInStream : public rdr::InStream {
 public:
  explicit DripInStream(std::vector<unsigned char> data) : data_(std::move(data)) {
    ptr = end = checkpointPtr = data_.data();
  }
  void arrive(int n) {
    avail_ += n;
    if (avail_ > int(data_.size())) avail_ = int(data_.size());
  }
  int pos() override { return int(ptr - data_.data()); }
  bool allConsumed() const { return ptr == data_.data() + data_.size(); }

 protected:
  bool overrun(int) override {
    const unsigned char* limit = data_.data() + avail_;
    if (end >= limit) return false;
    end = limit;
    return true;
  }

 private:
  std::vector<unsigned char> data_;
  int avail_ = 0;
};

// Calls `step` until it returns true, letting one more byte arrive after
// every false result or BlockException. Returns the number of calls.
template <typename Step>
int readDripping(DripInStream& in, Step step) {
  for (int calls = 1;; calls++) {
    try {
      if (step()) return calls;
    } catch (rdr::BlockException&) {
    }
    in.arrive(1);
    if (calls > 100000) return -1;
  }
}

}  // namespace crypto::test
