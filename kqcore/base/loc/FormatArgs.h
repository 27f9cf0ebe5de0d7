// The placeholder language of catalogue texts:
//   %D   integer (signed: "%d", with "+" flag "%+d"; unsigned: "%u")
//   %S   text (%.5S: at most 5 bytes, never splitting a character)
//   %X   unsigned, lower-case hexadecimal
//   %%   a percent sign
// Each placeholder may name its argument by position ("%2$S"); without a
// position the list must hold exactly one argument. A bad placeholder comes
// out as "%%" followed by the rest of it as plain text, and the format is
// logged as an error on "Localize".
//
//   plat::DString s = loc::formatWith(LOC_TRANSLATE_RAW("plat_bad_argument"), arg);
#pragma once

#include <cstdint>

#include "kqcore/base/plat/DString.h"

namespace loc {

// One argument; callers chain them on the stack, first argument first.
struct LocArg {
  enum Type { kSigned = 0, kUnsigned = 1, kText = 2 };

  LocArg(int value, const LocArg* following = nullptr) noexcept
      : type(kSigned), s(value), next(following) {}
  LocArg(unsigned value, const LocArg* following = nullptr) noexcept
      : type(kUnsigned), u(value), next(following) {}
  // A null text reads as the empty text.
  LocArg(const char* value, const LocArg* following = nullptr) noexcept
      : type(kText), text(value), next(following) {}

  Type type;
  int32_t s = 0;
  uint32_t u = 0;
  const char* text = nullptr;
  const LocArg* next;
};

// Replaces `out` with `format` expanded with `args` (may be null).
plat::DString& formatArgs(plat::DString& out, const char* format, const LocArg* args);

// The same with the arguments given in order (int, unsigned or text).
template <typename... A>
plat::DString formatWith(const char* format, const A&... args) {
  plat::DString out;
  if constexpr (sizeof...(A) == 0) {
    formatArgs(out, format, nullptr);
  } else {
    LocArg list[] = {LocArg(args)...};
    for (unsigned i = 0; i + 1 < sizeof...(A); i++) list[i].next = &list[i + 1];
    formatArgs(out, format, list);
  }
  return out;
}

}  // namespace loc
