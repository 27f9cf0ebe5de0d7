// Base64 (standard alphabet, "=" padding) for binary data in XML texts,
// reporting through the status codes 17 to 20 of Parser.h.
#pragma once

namespace xml {

// Room for the encoded text of n bytes, NUL included:
// ((n - 1) / 3) * 4 + 5, plus n / 54 with line breaks.
int base64EncodedSize(int n, bool lineBreaks) noexcept;

// The number of bytes `text` decodes to (space, tab, CR and LF skipped).
// kBase64BadChar and 0 for an illegal character; kBase64DataSizeNotMultipleOf4
// is only a warning. `code` may be null.
int base64DecodedSize(const char* text, int* code = nullptr) noexcept;

// Decodes into `out` of `outSize` bytes. False with kBase64BadChar or
// kBase64BufferTooSmall; true with kBase64Truncated when the text ends or
// pads inside a group before the output is full; else true with 0.
bool base64Decode(const char* text, unsigned char* out, int outSize, int* code = nullptr) noexcept;

// A buffer that holds the latest result; it grows to what an operation
// needs and never shrinks. Results stay valid until the next operation.
class Base64Buffer {
 public:
  Base64Buffer() noexcept = default;
  Base64Buffer(const Base64Buffer&) = delete;
  Base64Buffer& operator=(const Base64Buffer&) = delete;
  ~Base64Buffer() { release(); }

  // The text: 4 characters per 3 bytes, the last group padded with "=";
  // with lineBreaks a LF after every 18th group (72 characters).
  const char* encode(const void* bytes, int count, bool lineBreaks = false);
  // The decoded bytes and their number in *length, or null for an empty
  // result or an error (see base64Decode).
  const unsigned char* decode(const char* text, int* length = nullptr, int* code = nullptr);
  void release() noexcept;

  const unsigned char* data() const noexcept { return data_; }
  int size() const noexcept { return size_; }

 private:
  void reserve(int size);

  unsigned char* data_ = nullptr;
  int size_ = 0;
};

}  // namespace xml
