// One RTP video packet ready to send: the whole packet in a buffer of its
// own, with what the sender needs to account for it.
#pragma once

#include <cstdint>
#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/rfb/Region.h"

namespace rtp {

// A packet's bytes, inline. Copies take only the bytes in use, so a list of
// packets grows cheaply.
class PacketBuf {
 public:
  static constexpr int bufMax = 1500;

  PacketBuf() = default;
  PacketBuf(const PacketBuf& other) : len_(other.len_) {
    std::memcpy(data_, other.data_, size_t(len_));
  }
  PacketBuf& operator=(const PacketBuf& other) {
    if (this != &other) {
      len_ = other.len_;
      std::memcpy(data_, other.data_, size_t(len_));
    }
    return *this;
  }

  int length() const noexcept { return len_; }
  uint8_t* data() noexcept { return data_; }
  const uint8_t* data() const noexcept { return data_; }
  // A length outside 0..bufMax is a fatal assertion.
  void setLength(int len) {
    PLAT_ASSERT(len >= 0 && len <= bufMax);
    len_ = len;
  }

 private:
  int len_ = 0;
  uint8_t data_[bufMax];
};

struct VideoPacket {
  PacketBuf buf;
  // The screen area the payload covers.
  rfb::Region region;
  // The packetiser's running packet number; the header carries its low 16
  // bits.
  uint32_t extSeq = 0;
  uint32_t timestamp = 0;
  uint16_t frameNumber = 0;
  // The payload holds a CopyRect rectangle.
  bool hasCopyRect = false;
  // The frame's last packet; also the header's marker bit.
  bool marker = false;
};

}  // namespace rtp
