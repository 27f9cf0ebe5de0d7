// The colours of a colour-mapped pixel format (RFC 6143 7.6.2): entries set
// by SetColourMapEntries, kept as 0xAARRGGBB. An index never set shows as
// opaque black.
#pragma once

#include <cstdint>
#include <vector>

namespace rdr {
class InStream;
}  // namespace rdr

namespace refviewer {

class ColourMap {
 public:
  // The 16-bit pixel values of the largest colour-mapped format.
  static constexpr int kMaxEntries = 65536;

  // The body of SetColourMapEntries after its type byte: padding, first
  // index, count, then count times red, green and blue (16 bits each).
  // Entries past the last index are a protocol error.
  void readEntries(rdr::InStream& in);

  uint32_t argb(uint32_t index) const noexcept {
    return index < entries_.size() ? entries_[index] : 0xFF000000;
  }
  int size() const noexcept { return int(entries_.size()); }

 private:
  std::vector<uint32_t> entries_;
};

}  // namespace refviewer
