/*
 * Checks the level and text that logWriteError gives to different write failures, by throwing real
 * exceptions and reading back the captured log line.
 */
#include "kqcore/libs/rfb/MsgWriter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/Exceptions.h"

namespace rfb {
namespace {

// A viewer that has gone is an ordinary disconnection; any other failure
// to write stays an error.
TEST(MsgWriterTest, WriteFailuresOfAViewerThatLeftAreInfo) {
  struct Case {
    // Throwing from a function keeps the exact exception type, which peerGone finds by
    // dynamic_cast; a copy stored as plat::Exception would lose it.
    std::function<void()> raise;
    int level;
  };
  const Case cases[] = {
      {[] { throw plat::SystemException("write", EPIPE); }, plat::LogSrc::kInfo},
      {[] { throw plat::SystemException("write", ECONNRESET); }, plat::LogSrc::kInfo},
      {[] { throw plat::SystemException("Connection shutdown", ESHUTDOWN); }, plat::LogSrc::kInfo},
      {[] { throw rdr::EndOfStream(); }, plat::LogSrc::kInfo},
      {[] { throw plat::SystemException("write", ENOSPC); }, plat::LogSrc::kError},
      {[] { throw rdr::OutStreamFull(); }, plat::LogSrc::kError},
      {[] { throw plat::Exception("Too many rectangles for one update"); }, plat::LogSrc::kError},
  };
  for (const Case& c : cases) {
    iotest::ScopedLog log("MsgWriter:iotest:100");
    try {
      c.raise();
    } catch (const plat::Exception& e) {
      logWriteError(e);
      auto lines = iotest::CaptureDest::instance().lines();
      // Stops the test before lines[0] is read from an empty list.
      ASSERT_EQ(lines.size(), 1u) << e.str();
      EXPECT_EQ(lines[0].level, c.level) << e.str();
      EXPECT_EQ(lines[0].text.rfind("write: ", 0), 0u) << lines[0].text;
      // Searched for anywhere in the line, since the type prefix may stand between "write: " and
      // the message.
      EXPECT_NE(lines[0].text.find(e.str()), std::string::npos) << lines[0].text;
    }
  }
}

}  // namespace
}  // namespace rfb
