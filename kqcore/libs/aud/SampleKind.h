// The five valid coding and depth pairs as one switchable kind, with inline
// loads and stores, so that block loops choose the case once per block and
// then run without calls per sample.
#pragma once

#include <cstdint>
#include <cstring>

#include "kqcore/libs/aud/AudioFormat.h"

namespace aud::detail {

enum class SampleKind { Bad, S16BE, S16LE, S24BE, S24LE, F32 };

inline SampleKind sampleKind(const AudioFormat& f) {
  switch (f.coding) {
    case SampleCoding::IntBigEndian:
      return f.depth == 16   ? SampleKind::S16BE
             : f.depth == 24 ? SampleKind::S24BE
                             : SampleKind::Bad;
    case SampleCoding::IntLittleEndian:
      return f.depth == 16   ? SampleKind::S16LE
             : f.depth == 24 ? SampleKind::S24LE
                             : SampleKind::Bad;
    case SampleCoding::Float:
      return f.depth == 32 ? SampleKind::F32 : SampleKind::Bad;
  }
  return SampleKind::Bad;
}

// The fatal assertion "Bad coding/depth %d/%d".
[[noreturn]] void badCodingDepth(const AudioFormat& f);

// Integer value of a sample (sign-extended for 24 bits).
template <SampleKind K>
inline int32_t loadInt(const unsigned char* p) {
  if constexpr (K == SampleKind::S16BE) return int16_t(uint16_t(p[0] << 8 | p[1]));
  if constexpr (K == SampleKind::S16LE) return int16_t(uint16_t(p[1] << 8 | p[0]));
  if constexpr (K == SampleKind::S24BE) {
    int32_t v = int32_t(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    return (v ^ 0x800000) - 0x800000;
  }
  if constexpr (K == SampleKind::S24LE) {
    int32_t v = int32_t(uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
    return (v ^ 0x800000) - 0x800000;
  }
  return 0;
}

template <SampleKind K>
inline void storeInt(unsigned char* p, int32_t v) {
  if constexpr (K == SampleKind::S16BE) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
  } else if constexpr (K == SampleKind::S16LE) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
  } else if constexpr (K == SampleKind::S24BE) {
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
  } else if constexpr (K == SampleKind::S24LE) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
  }
}

template <SampleKind K>
constexpr int kBytes = K == SampleKind::S16BE || K == SampleKind::S16LE   ? 2
                       : K == SampleKind::S24BE || K == SampleKind::S24LE ? 3
                                                                          : 4;

template <SampleKind K>
constexpr bool kIs24 = K == SampleKind::S24BE || K == SampleKind::S24LE;

// value x 2^-15 or x 2^-23; floats unchanged.
template <SampleKind K>
inline float load(const unsigned char* p) {
  if constexpr (K == SampleKind::F32) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else {
    return float(loadInt<K>(p)) * (kIs24<K> ? 1.0f / 8388608.0f : 1.0f / 32768.0f);
  }
}

// value x 32767 or x 8388607, truncated towards zero and clamped (NaN gives
// silence); floats unchanged.
template <SampleKind K>
inline void store(unsigned char* p, float v) {
  if constexpr (K == SampleKind::F32) {
    std::memcpy(p, &v, sizeof v);
  } else {
    constexpr float kScale = kIs24<K> ? 8388607.0f : 32767.0f;
    constexpr float kMin = kIs24<K> ? -8388608.0f : -32768.0f;
    float y = v * kScale;
    y = y == y ? y : 0.0f;
    y = y < kMin ? kMin : y;
    y = y > kScale ? kScale : y;
    storeInt<K>(p, int32_t(y));
  }
}

// Calls fn.template operator()<K>() for the block's kind; a kind that is not
// valid calls bad().
template <typename Fn, typename Bad>
inline decltype(auto) dispatch(SampleKind kind, Fn&& fn, Bad&& bad) {
  switch (kind) {
    case SampleKind::S16BE:
      return fn.template operator()<SampleKind::S16BE>();
    case SampleKind::S16LE:
      return fn.template operator()<SampleKind::S16LE>();
    case SampleKind::S24BE:
      return fn.template operator()<SampleKind::S24BE>();
    case SampleKind::S24LE:
      return fn.template operator()<SampleKind::S24LE>();
    case SampleKind::F32:
      return fn.template operator()<SampleKind::F32>();
    case SampleKind::Bad:
      break;
  }
  return bad();
}

}  // namespace aud::detail
