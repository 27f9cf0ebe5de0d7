// One RTP audio packet ready to send, header included.
#pragma once

#include <cstdint>

#include "kqcore/libs/rtp/VideoPacket.h"

namespace rtp {

struct AudioPacket {
  PacketBuf buf;
  // The packetizer's running packet number; the header carries its low 16
  // bits.
  uint32_t seq = 0;
};

}  // namespace rtp
