/*
 * Checks the trace's indentation, level filter and line length through captured log output. One
 * logger at level 2 writes nested, filtered and unbalanced lines, which are compared as whole
 * texts. A default logger and an overlong line follow, each after the capture is cleared.
 */
#include "kqcore/base/io/SctpDebug.h"

#include <gtest/gtest.h>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/SctpParams.h"

namespace io {
namespace {

TEST(SctpDebugTest, NestsBlocksAndHonoursTheOwnersLevel) {
  iotest::ScopedLog log("SctpDebug:iotest:100");
  SctpDebug trace(2);
  trace.logAt(trace.level(), 1, "=> outer");
  trace.logAt(trace.level(), 2, "-> inner %d", 7);
  trace.logAt(trace.level(), 3, "too detailed");
  trace.logAt(trace.level(), 2, "line");
  trace.logAt(trace.level(), 2, "<- inner done");
  trace.logAt(trace.level(), 1, "<= outer done");
  // Closing with no open block keeps the depth at 0 instead of going negative.
  trace.logAt(trace.level(), 1, "<= unbalanced");
  std::vector<std::string> texts;
  // Drops the "[address] " prefix, which can differ from run to run.
  for (const iotest::LogLine& l : iotest::CaptureDest::instance().lines())
    if (l.src == "SctpDebug") texts.push_back(l.text.substr(l.text.find("] ") + 2));
  EXPECT_EQ(texts,
            (std::vector<std::string>{"=> outer", "   -> inner 7", "      line", "   <- inner done",
                                      "<= outer done", "<= unbalanced"}));

  // The default level writes nothing.
  iotest::CaptureDest::instance().clear();
  SctpDebug quiet;
  EXPECT_EQ(quiet.level(), 0);
  quiet.logAt(quiet.level(), 1, "=> never");
  EXPECT_EQ(iotest::CaptureDest::instance().count("SctpDebug", "never"), 0);

  // A long line is cut, never overrun.
  iotest::CaptureDest::instance().clear();
  // 600 characters exceed the 256-byte buffers, yet exactly one line must come out.
  std::string longText(600, 'x');
  trace.logAt(trace.level(), 1, "%s", longText.c_str());
  ASSERT_EQ(iotest::CaptureDest::instance().count("SctpDebug", "xxx"), 1);
}

}  // namespace
}  // namespace io
