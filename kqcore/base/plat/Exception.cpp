/*
 * Builds exception texts in fixed buffers inside the object, using append helpers that cut at the
 * buffer size. Because those helpers add to what is there, a buffer must hold an empty string
 * before its first use; the protected default constructor and the setters see to that. System
 * errors add the errno text last, through setErrno, after the message is in place. Failed
 * assertions end in fatal, which reports through the installed hooks and aborts, or in warn, which
 * reports and returns.
 */
#include "kqcore/base/plat/Exception.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kqcore/base/plat/FatalHooks.h"
#include "kqcore/base/plat/String.h"

// The POSIX form of strerror_r; <cstring> declares only the GNU one in C++.
extern "C" int __xpg_strerror_r(int errnum, char* buf, size_t buflen);

namespace plat {

namespace {

// Set by the first fatal report and never cleared.
std::atomic<bool> fatalUnderWay{false};

}  // namespace

// ---- Exception ----

Exception::Exception(const char* text) : Exception() {
  bufAppend(text_, kTextSize, text);
}

Exception::Exception(int, const char* format, ...) : Exception() {
  va_list args;
  va_start(args, format);
  bufVAppendf(text_, kTextSize, format, args);
  va_end(args);
}

void Exception::display(char* out, int size) const {
  if (!out || size < 1) return;
  // The helpers append, so the caller's buffer must first become an empty string.
  out[0] = '\0';
  if (type_[0]) bufAppendf(out, size, "[%s] ", type_);
  bufAppend(out, size, text_);
}

Exception& Exception::appendf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  bufVAppendf(text_, kTextSize, format, args);
  va_end(args);
  return *this;
}

Exception& Exception::vappendf(const char* format, va_list args) {
  bufVAppendf(text_, kTextSize, format, args);
  return *this;
}

Exception& Exception::appendDetailf(const char* format, ...) {
  bufAppend(text_, kTextSize, ": ");
  va_list args;
  va_start(args, format);
  bufVAppendf(text_, kTextSize, format, args);
  va_end(args);
  return *this;
}

void Exception::setText(const char* text) {
  // Clearing comes first, so the argument must not point into this object's own text.
  text_[0] = '\0';
  bufAppend(text_, kTextSize, text);
}

void Exception::setType(const char* type) {
  type_[0] = '\0';
  bufAppend(type_, kTypeSize, type);
}

void Exception::setTypef(const char* format, ...) {
  type_[0] = '\0';
  va_list args;
  va_start(args, format);
  bufVAppendf(type_, kTypeSize, format, args);
  va_end(args);
}

ExceptionFmt::ExceptionFmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  bufVAppendf(text_, kTextSize, format, args);
  va_end(args);
}

// ---- System errors ----

SystemException::SystemException(const char* message, int err) {
  bufAppend(text_, kTextSize, message);
  setErrno(err);
}

void SystemException::setErrno(int err) {
  err_ = err;
  setTypef("System-%d", err);
  // The separator is added when there is a message before it: "" with error 2 gives "No such file
  // or directory (2)", without a leading colon.
  if (text_[0]) bufAppend(text_, kTextSize, ": ");
  if (err == 0) {
    bufAppend(text_, kTextSize, "Success");
  } else {
    // Into a buffer of our own, so that a cut message keeps whole characters.
    char msg[kTextSize];
    // This form returns an error code instead of a pointer. ERANGE means the text was cut and is
    // still usable; other failures, such as an unknown number, become "Unknown error".
    int rc = __xpg_strerror_r(err, msg, sizeof(msg));
    if (rc == ERANGE) msg[sizeof(msg) - 1] = '\0';
    bufAppend(text_, kTextSize, (rc == 0 || rc == ERANGE) && msg[0] ? msg : "Unknown error");
  }
  bufAppendf(text_, kTextSize, " (%d)", err);
}

SystemExceptionFmt::SystemExceptionFmt(const char* format, int err, ...) {
  va_list args;
  va_start(args, err);
  bufVAppendf(text_, kTextSize, format, args);
  va_end(args);
  // Must follow the formatting, since setErrno appends to the text built so far.
  setErrno(err);
}

StdlibException::StdlibException(const char* format, ...) {
  va_list args;
  va_start(args, format);
  bufVAppendf(text_, kTextSize, format, args);
  va_end(args);
  setErrno(errno);
}

void checkSysCall(long result, const char* format, ...) {
  if (result >= 0) return;
  // Formatting may change errno, so the value is taken first.
  int err = errno;
  char msg[Exception::kTextSize] = "";
  va_list args;
  va_start(args, format);
  bufVAppendf(msg, sizeof(msg), format, args);
  va_end(args);
  throw SystemException(msg, err);
}

// ---- Others ----

ProtocolError::ProtocolError(const char* format, ...) {
  setType("ProtocolError");
  setText("Protocol error: ");
  va_list args;
  va_start(args, format);
  bufVAppendf(text_, kTextSize, format, args);
  va_end(args);
}

TimedOut::TimedOut(const char* text) : Exception(text) {
  setType("TimedOut");
}

AssertionFail::AssertionFail(const char* expr, const char* file, int line)
    : expr_(expr), file_(file), line_(line) {
  setType("AssertionFail");
  bufAppendf(text_, kTextSize, "Assertion '%s' failed at %s:%d", expr ? expr : "", file ? file : "",
             line);
}

void AssertionFail::fatal(const AssertionFail& failure) {
  // exchange returns the old value: the first caller sees false and goes on, while a later one,
  // from a hook or another thread, aborts here.
  if (fatalUnderWay.exchange(true)) std::abort();
  // Written before any hook runs, so the message is out even if a hook throws or fails.
  std::fprintf(stderr, "%s\n", failure.str());
  std::fflush(stderr);
  try {
    AssertionLogFn log = assertionLogHook();
    if (log) log(failure.str());
    // Trace lines go out through the log hook, so without one no trace is collected.
    if (StackTraceFn trace = stackTraceHook(); trace && log) {
      std::vector<String> lines;
      trace(lines);
      for (const String& line : lines) {
        char text[512] = "";
        bufAppendf(text, sizeof(text), "stacktrace: %s", line.c_str());
        log(text);
      }
    }
    if (IpcLogFlushFn flush = ipcLogFlushHook()) flush();
  } catch (...) {
  }
  std::abort();
}

void AssertionFail::warn(const AssertionFail& failure) {
  try {
    // "Warning: " takes 9 bytes, so the longest text of 255 needs 265 with its NUL and fits in
    // 272.
    char text[kTextSize + 16] = "";
    bufAppendf(text, sizeof(text), "Warning: %s", failure.str());
    if (AssertionLogFn log = assertionLogHook())
      log(text);
    else
      std::fprintf(stderr, "%s\n", text);
  } catch (...) {
  }
}

}  // namespace plat
