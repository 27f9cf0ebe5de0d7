// The exception family. Exceptions are thrown by value and caught by
// reference. Each holds a text of at most 255 bytes and a type word of at most
// 63 bytes, both NUL-terminated and cut on a UTF-8 character boundary, so
// building and copying one never allocates.
#pragma once

#include <cstdarg>

namespace plat {

class Exception {
 public:
  static constexpr int kTextSize = 256;
  static constexpr int kTypeSize = 64;
  // "[type] text": enough for any display form.
  static constexpr int kDisplaySize = kTextSize + kTypeSize + 3;

  // Text copied (null = empty); type empty.
  explicit Exception(const char* text);
  // The int only selects this overload.
  Exception(int, const char* format, ...) __attribute__((format(printf, 3, 4)));
  virtual ~Exception() = default;

  const char* str() const noexcept { return text_; }
  const char* text() const noexcept { return text_; }
  const char* type() const noexcept { return type_; }

  // "[%s] " with the type when it is not empty, then the text, into `out`.
  void display(char* out, int size) const;

  Exception& appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  Exception& vappendf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  // Appends ": " and the formatted text.
  Exception& appendDetailf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // For subclasses and builders: replace the text or the type.
  void setText(const char* text);
  void setType(const char* type);
  void setTypef(const char* format, ...) __attribute__((format(printf, 2, 3)));

 protected:
  // Empty text and type, for subclasses that build them in steps.
  Exception() noexcept {
    text_[0] = '\0';
    type_[0] = '\0';
  }

  char text_[kTextSize];
  char type_[kTypeSize];
};

// Printf-formatted text; type empty.
class ExceptionFmt : public Exception {
 public:
  explicit ExceptionFmt(const char* format, ...) __attribute__((format(printf, 2, 3)));

 protected:
  ExceptionFmt() noexcept = default;
};

// A failed system call: the message, then the system's error text for errno,
// e.g. "select: Interrupted system call (4)" with type "System-4".
class SystemException : public Exception {
 public:
  SystemException(const char* message, int err);

  int getErrno() const noexcept { return err_; }
  // Stores `err`, rewrites the type and appends the system error text.
  void setErrno(int err);

 protected:
  SystemException() noexcept = default;

  int err_ = 0;
};

// Printf-formatted message, then the error text of the given errno.
class SystemExceptionFmt : public SystemException {
 public:
  SystemExceptionFmt(const char* format, int err, ...) __attribute__((format(printf, 2, 4)));
};

// Printf-formatted message, then the error text of errno as it is after the
// formatting.
class StdlibException : public SystemException {
 public:
  explicit StdlibException(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// "Protocol error: " followed by the detail; type "ProtocolError".
class ProtocolError : public Exception {
 public:
  explicit ProtocolError(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Type "TimedOut"; "Timed out" is the text used everywhere.
class TimedOut : public Exception {
 public:
  explicit TimedOut(const char* text = "Timed out");
};

// A failed internal consistency check: "Assertion '%s' failed at %s:%d".
// Use the macros of Assert.h rather than building one by hand.
class AssertionFail : public Exception {
 public:
  // `expr` and `file` must outlive the object (string literals).
  AssertionFail(const char* expr, const char* file, int line);

  const char* expr() const noexcept { return expr_; }
  const char* file() const noexcept { return file_; }
  int line() const noexcept { return line_; }

  // Prints the text to stderr, logs it and a stack trace on the source
  // "Assertion" (through the hooks of FatalHooks.h), flushes the forwarding
  // log destination, and aborts. A second call while one is under way aborts
  // at once.
  [[noreturn]] static void fatal(const AssertionFail& failure);
  // Logs "Warning: %s" on the source "Assertion" and returns.
  static void warn(const AssertionFail& failure);

 private:
  const char* expr_;
  const char* file_;
  int line_;
};

// Nothing when result >= 0; otherwise throws SystemException with the
// formatted message and errno (read before formatting).
void checkSysCall(long result, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace plat
