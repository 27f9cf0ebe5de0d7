/*
 * Writes one download to the temporary file its callback names, counts the bytes, and finally
 * reports it as completed or cancelled. The constructor opens the file, data() appends to it, and
 * end() closes it, reports and deletes the object. A stream must therefore be created with new and
 * not touched after end().
 */
#include "libs/print/PrintStream.h"

#include <cerrno>
#include <cstdio>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"

namespace print {

namespace {

plat::LogSrc streamLog("PrintStream");

}  // namespace

PrintStream::PrintStream(ft::DownloadManager* mgr, const ft::FileId& id, Callback* callback,
                         uint64_t expected)
    : mgr(mgr), id(id), callback(callback), expected(expected) {
  streamLog.debug("create(%p) mgr=%p", static_cast<void*>(this), static_cast<void*>(mgr));
  const char* p = callback ? callback->tempFilePath(id) : nullptr;
  // Without a file the bytes are counted but not kept, so the share is
  // never handed over.
  if (!p) return;
  path = plat::String(p);
  file.open(path.c_str(), plat::FilePtr::kWrite, plat::FilePtr::kPrivate | plat::FilePtr::kNoThrow);
}

PrintStream::~PrintStream() {
  streamLog.debug("destroy(%p)", static_cast<void*>(this));
  if (callback) callback->deleted(this);
}

uint64_t PrintStream::window() {
  return UINT64_MAX;
}

void PrintStream::data(const uint8_t* bytes, uint32_t length) {
  streamLog.verbose("dataReady(%p)", static_cast<void*>(this));
  if (callback && !callback->progress(length)) {
    streamLog.debug("dataReady(%p) cancelling", static_cast<void*>(this));
    throw CancelledException("cancelled by user");
  }
  // Without an open file received stays 0, so a download that expects at least one byte ends as
  // cancelled.
  if (!file.isOpen()) return;
  if (fwrite(bytes, 1, length, file) != length) throw plat::SystemException("fwrite", errno);
  received += length;
  streamLog.verbose("dataReady (%p) bytes received %llu", static_cast<void*>(this),
                    static_cast<unsigned long long>(received));
}

void PrintStream::end(const char* message) {
  streamLog.debug("close(%p)", static_cast<void*>(this));
  if (message && *message)
    streamLog.error("close(%p) error= %s", static_cast<void*>(this), message);
  bool closed = true;
  try {
    // Closing flushes buffered bytes, so a full disk may show only here; it has to happen before
    // the outcome is chosen.
    file.reset();
  } catch (const plat::Exception& e) {
    // Bytes that never reached the disk make the file incomplete.
    streamLog.error("close(%p): %s", static_cast<void*>(this), e.str());
    closed = false;
  }
  if (callback) {
    // The message does not decide: 100 of 100 bytes with an error text is completed, 60 of 100
    // without one is cancelled.
    if (closed && received >= expected)
      callback->completed(this, message ? message : "");
    else
      callback->cancelled(this);
  }
  // The destructor calls deleted(), so the callback hears that after the outcome.
  delete this;
}

}  // namespace print
