// The channel "Annotator" between the server and the overlay program: every
// message is named "annotation"; the body's first byte is its type.
#pragma once

#include <cstdint>

namespace annotation {

inline constexpr const char* kChannelMsg = "annotation";
inline constexpr int kMaxTextLength = 1024;

enum ChannelMsg : uint8_t {
  // Overlay to server: u8 available.
  kChanAvailable = 1,
  // Server to overlay.
  kChanRemove = 5,     // u64 owner, u8 fade
  kChanRemoveAll = 6,  // u8 fade
  kChanDesktopSize = 7,
  kChanAdd = 8,   // u64 owner, u32 colour, i32 delay, i32 duration, u8 type, body
  kChanText = 9,  // u32 length and bytes
  kChanNoText = 10,
};

}  // namespace annotation
