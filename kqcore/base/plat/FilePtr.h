// An owned (or borrowed) stdio stream: the way files are opened by name for
// reading and writing.
#pragma once

#include <cstdio>

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/NonCopyable.h"

namespace plat {

class FilePtr : public NonCopyable {
 public:
  // Modes of open().
  static constexpr int kRead = 0;
  static constexpr int kWrite = 1;      // created; truncated unless kAppend
  static constexpr int kReadWrite = 2;  // kCreate creates, kTruncate also truncates
  // Flags of open().
  static constexpr int kAppend = 1;
  static constexpr int kCreate = 2;
  static constexpr int kTruncate = 4;
  static constexpr int kPrivate = 16;  // new files 0600 instead of 0664 (before the umask)
  static constexpr int kNoThrow = 32;  // a failed open leaves the stream null

  // Wraps an open stream (or nothing).
  explicit FilePtr(FILE* stream = nullptr, bool own = true) noexcept : own_(own), stream_(stream) {}
  // Empty, then open(path, mode, flags).
  FilePtr(const char* path, int mode, int flags);
  // Closes an owned stream; a failure is logged (when enabled) and ignored.
  ~FilePtr();

  // Closes an owned stream first. "-" is standard input (kRead) or output
  // (kWrite), not owned; kReadWrite on "-" throws "Invalid mode for
  // stdin/stdout". A failure throws SystemExceptionFmt "Error opening \"%s\""
  // unless kNoThrow is given.
  void open(const char* path, int mode, int flags);
  // Takes the new stream; the old one, when owned, is closed afterwards (a
  // failure throws StdlibException "fclose").
  void reset(FILE* stream = nullptr, bool own = true);
  // Hands the stream to the caller without closing it; this becomes empty.
  FILE* release() noexcept;
  // Throws StdlibException "fflush".
  void flush();

  // One line without its newline (a CR before it stays), repaired to valid
  // UTF-8. False at the end of the file. Throws SystemException "Error reading
  // from file".
  bool readLine(DString& out);
  // The rest of the file, exactly the bytes read (an empty file gives an empty
  // buffer). Throws Exception "Error: file is too large (%lld > %d)" when the
  // file is longer than maxSize, StdlibException "Reading from file failed".
  // With `wipe`, every buffer that held bytes of the file is wiped before it
  // is freed, and the result keeps the flag: for secrets.
  MBuf<unsigned char> readAll(int maxSize, bool wipe = false);

  FILE* get() const noexcept { return stream_; }
  operator FILE*() const noexcept { return stream_; }
  bool isOpen() const noexcept { return stream_ != nullptr; }
  bool isOwned() const noexcept { return own_; }
  void setLogCloseErrors(bool on) noexcept { logCloseErrors_ = on; }

 protected:
  // Closes an owned stream as the destructor does: never throws.
  void closeNoThrow() noexcept;

  bool own_;
  bool logCloseErrors_ = true;
  FILE* stream_;
};

}  // namespace plat
