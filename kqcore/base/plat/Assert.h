// Internal consistency checks. They stay in release builds.
//
//   PLAT_ASSERT(cond)               fatal: report and abort
//   PLAT_ASSERT_MSG(cond, fmt, ...) fatal, with ": <detail>" appended
//   PLAT_ASSERT_THROW(cond)         throws plat::AssertionFail
//   PLAT_ASSERT_WARN(cond)          logs "Warning: ..." and goes on
//
// The text is "Assertion '<cond>' failed at <file>:<line>". <file> is the
// source path relative to the repository root without its extension, e.g.
// "kqcore/base/plat/DString": __FILE__ from the last "kqcore/", "bench/" or
// "tools/" component on (else the file name), with the extension dropped.
#pragma once

#include <cstddef>

#include "kqcore/base/plat/Exception.h"

namespace plat::detail {

template <size_t N>
struct SrcPath {
  char s[N];
};

consteval bool srcPathRootAt(const char* f, size_t i) {
  const char* roots[] = {"kqcore/", "bench/", "tools/"};
  if (i > 0 && f[i - 1] != '/') return false;
  for (const char* r : roots) {
    size_t k = 0;
    while (r[k] && f[i + k] == r[k]) k++;
    if (!r[k]) return true;
  }
  return false;
}

template <size_t N>
consteval SrcPath<N> makeSrcPath(const char (&f)[N]) {
  size_t start = 0;
  size_t base = 0;
  bool rooted = false;
  for (size_t i = 0; i + 1 < N; i++) {
    if (f[i] == '/') base = i + 1;
    if (srcPathRootAt(f, i)) {
      start = i;
      rooted = true;
    }
  }
  if (!rooted) start = base;
  size_t end = N - 1;
  for (size_t i = end; i > start && i > base; i--) {
    if (f[i - 1] == '.') {
      end = i - 1;
      break;
    }
  }
  SrcPath<N> p{};
  for (size_t i = start; i < end; i++) p.s[i - start] = f[i];
  return p;
}

}  // namespace plat::detail

#define PLAT_SRC_PATH                                                             \
  ([]() noexcept -> const char* {                                                 \
    static constexpr auto plat_src_path_ = ::plat::detail::makeSrcPath(__FILE__); \
    return plat_src_path_.s;                                                      \
  }())

#define PLAT_ASSERT(...)                                                                          \
  do {                                                                                            \
    if (!(__VA_ARGS__)) [[unlikely]]                                                              \
      ::plat::AssertionFail::fatal(::plat::AssertionFail(#__VA_ARGS__, PLAT_SRC_PATH, __LINE__)); \
  } while (0)

#define PLAT_ASSERT_MSG(cond, ...)                                      \
  do {                                                                  \
    if (!(cond)) [[unlikely]] {                                         \
      ::plat::AssertionFail plat_fail_(#cond, PLAT_SRC_PATH, __LINE__); \
      plat_fail_.appendDetailf(__VA_ARGS__);                            \
      ::plat::AssertionFail::fatal(plat_fail_);                         \
    }                                                                   \
  } while (0)

#define PLAT_ASSERT_THROW(...)                                            \
  do {                                                                    \
    if (!(__VA_ARGS__)) [[unlikely]]                                      \
      throw ::plat::AssertionFail(#__VA_ARGS__, PLAT_SRC_PATH, __LINE__); \
  } while (0)

#define PLAT_ASSERT_WARN(...)                                                                    \
  do {                                                                                           \
    if (!(__VA_ARGS__)) [[unlikely]]                                                             \
      ::plat::AssertionFail::warn(::plat::AssertionFail(#__VA_ARGS__, PLAT_SRC_PATH, __LINE__)); \
  } while (0)
