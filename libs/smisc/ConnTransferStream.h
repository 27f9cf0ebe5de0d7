// The byte form of a connection moving between processes over a Unix-domain
// stream socket: one byte "W" carrying the descriptor, then the sender's
// magic, the record length and the record; the receiver answers with its
// magic and a verdict (and, when refused, the reason).
#pragma once

#include <cstdint>

namespace smisc {

constexpr uint32_t kConnTransferMagic = 0xC0CC8FF2;
constexpr uint32_t kConnTransferReplyMagic = 0xC8FE2ACE;
constexpr uint32_t kConnTransferMaxRecord = 0x100000;

// Transport types of the record.
constexpr uint32_t kConnTransferFdIo = 0;
constexpr uint32_t kConnTransferSctp = 1;

}  // namespace smisc
