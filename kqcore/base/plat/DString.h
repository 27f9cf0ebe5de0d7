// Growable NUL-terminated text. The capacity is a power of two of at least 8
// (up to 2^30); the length is not stored but found by scanning for the NUL.
#pragma once

#include <cstdarg>

namespace plat {

class DString {
 public:
  DString() noexcept = default;
  // Text formatted as by appendf.
  explicit DString(const char* format, ...) __attribute__((format(printf, 2, 3)));
  DString(const DString& other);
  DString(DString&& other) noexcept;
  // Self-assignment keeps the text.
  DString& operator=(const DString& other);
  DString& operator=(DString&& other) noexcept;
  ~DString();

  // Buffer or null when nothing was ever allocated.
  const char* get() const noexcept { return buf_; }
  char* data() noexcept { return buf_; }
  // Never null: "" when there is no buffer.
  const char* c_str() const noexcept { return buf_ ? buf_ : ""; }
  int capacity() const noexcept { return capacity_; }
  int length() const noexcept;
  bool empty() const noexcept { return !buf_ || !buf_[0]; }

  // Makes room for `n` bytes including the NUL; see the growth rule above.
  // Ends the process when the request cannot be met; never throws.
  void reserve(int n);

  // Negative length: up to the NUL. A null text appends nothing.
  DString& append(const char* text, int len = -1);
  DString& appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  DString& vappendf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  // Appends the UTF-8 form of `cp` (0 to U+10FFFF) `count` times.
  DString& appendChar(int cp, int count = 1);

  // Replaces the bytes [start, end); nothing unless 0 <= start <= end <= length.
  void replace(int start, int end, const char* text, int len = -1);
  // Appends `text` with every occurrence of `find` (not empty: fatal
  // assertion) replaced by `replacement` (null = nothing).
  DString& appendReplacing(const char* text, const char* find, const char* replacement);
  void replaceAll(const char* find, const char* replacement);

  // Replaces invalid UTF-8 with U+FFFD; true when anything was repaired.
  bool makeValidUtf8();
  // Re-flows the text to lines of `width` characters; lines after the first
  // one that a wrap starts are indented by `indent` spaces.
  void wordWrap(int width, int indent);

  // Empties the text, keeping the buffer.
  void clear() noexcept {
    if (buf_) buf_[0] = '\0';
  }
  // Cuts the text to at most `len` bytes.
  void truncate(int len) noexcept;
  // Hands the buffer (array new; may be null) to the caller; the string is
  // then empty.
  char* release() noexcept;

 private:
  char* buf_ = nullptr;
  int capacity_ = 0;
};

}  // namespace plat
