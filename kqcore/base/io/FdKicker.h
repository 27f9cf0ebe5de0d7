// A wake-up pipe: kick() writes one byte from any thread or from a signal
// handler; the read end is a handler of the event loop of the thread that made
// the kicker, which hands the buffered bytes to the callback on that thread.
// Users that only want the wake-up kick with 0 and drain() in their callback.
#pragma once

#include <memory>

#include "kqcore/base/io/FdHandler.h"
#include "kqcore/base/rdr/InStream.h"

namespace io {

class FdKicker;
class FdManager;

class FdKickerCallback {
 public:
  // The pipe is readable. Read the wanted bytes from `in` and set its
  // checkpoint after those consumed; running dry throws rdr::BlockException,
  // which the kicker ignores.
  virtual void kicked(FdKicker* kicker, rdr::InStream& in) = 0;
  virtual ~FdKickerCallback() = default;
};

class FdKicker : private FdHandler {
 public:
  // Makes a close-on-exec, non-blocking pipe and registers its read end for
  // reading with the calling thread's manager (which must exist). A failure
  // throws plat::SystemException and leaves nothing open.
  explicit FdKicker(FdKickerCallback* callback);
  // Withdraws from the manager (when it still exists) and closes both ends.
  ~FdKicker() override;

  // Writes the low 8 bits of `value`. Takes no lock and allocates nothing:
  // safe from any thread and from signal handlers (errno is not preserved).
  // A full pipe drops the byte, harmlessly: the loop is already woken.
  void kick(int value = 0);
  // Discards every byte available without waiting.
  void drain();
  // True when a byte is buffered or can be read without waiting; consumes
  // nothing (bytes it pulls into the buffer are still handed to the callback).
  bool hasPending();

  int readFd() const { return fd; }
  int writeFd() const { return writeFd_; }

 private:
  void readable() override;
  void fdManagerDestroyed() override;
  void closeAll() noexcept;

  FdKickerCallback* callback_;
  FdManager* manager_;
  int writeFd_ = -1;
  bool ownsWriteFd_ = true;
  bool inCallback_ = false;
  std::unique_ptr<rdr::InStream> in_;
};

// Installs the pipe under plat::Kicker (idempotent; FdManager does it).
void installKickerPipeFactory() noexcept;

}  // namespace io
