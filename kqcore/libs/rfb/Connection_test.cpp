// The extensions of a connection follow every enable and disable, also when
// the peer can no longer be told of it.
#include "kqcore/libs/rfb/Connection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/rfb/Extension.h"
#include "kqcore/libs/rfb/MsgWriter.h"

namespace rfb {
namespace {

// A writer over a transport that has gone.
class BrokenPipeWriter : public MsgWriter {
 public:
  explicit BrokenPipeWriter(Connection* conn) : MsgWriter(conn, nullptr) {}
  rdr::OutStream* startMsg(int) override { throw plat::SystemException("write", EPIPE); }
  void endMsg(bool) override {}
};

class BrokenPipeConnection : public Connection {
 public:
  MsgWriter* getWriter() override { return &writer; }
  BrokenPipeWriter writer{this};
};

// Every setEnabled call, in order.
class EnableRecorder : public Extension {
 public:
  const char* getName() override { return "Recorder"; }
  void setEnabled(Connection*, bool enabled) override { calls.push_back(enabled); }
  std::vector<bool> calls;
};

TEST(ConnectionExtensionTest, ExtensionFollowsTheChangeWhenTheWriteThrows) {
  enum How { kSetExtension, kRemoveAll, kDestroyed };
  const struct {
    const char* what;
    How how;
  } cases[] = {
      {"disabled by name", kSetExtension},
      {"all removed", kRemoveAll},
      {"connection destroyed", kDestroyed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnableRecorder ext;
    auto conn = std::make_unique<BrokenPipeConnection>();
    conn->setExtension(&ext, true);
    // Ready at once: the enabling write fails and the connection closes.
    conn->startExtensions();
    ASSERT_EQ(conn->getExtensionState(), 2);
    EXPECT_EQ(ext.calls, std::vector<bool>{true});

    if (c.how == kSetExtension) {
      EXPECT_THROW(conn->setExtension(&ext, false), plat::Exception);
    }
    if (c.how == kRemoveAll) conn->removeAllExtensions();
    if (c.how == kDestroyed) conn.reset();
    EXPECT_EQ(ext.calls, (std::vector<bool>{true, false}));
  }
}

}  // namespace
}  // namespace rfb
