// Test helper: a channel that stands in for a child program a user helper
// was asked to launch, joined to the launcher by a socket pair as the child's
// launch pipe would be.
#pragma once

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/MsgIpc.h"
#include "libs/score/UserHelper.h"

namespace score::test {

// `channel` becomes the child's end; the launcher's `callback` gets the other.
inline void attachLaunched(UserHelper* helper, UserHelperCallback* callback, io::MsgIpc& channel) {
  int fds[2];
  iotest::socketPair(fds);
  channel.ioAccept(new io::FdIo(fds[1], true, false));
  os::LaunchIoPtr io(new io::FdIo(fds[0], true, false));
  callback->launched(helper, io);
}

}  // namespace score::test
