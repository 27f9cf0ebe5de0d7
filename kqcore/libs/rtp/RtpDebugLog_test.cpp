/*
 * Checks that a logger keeps the level of its creation and cuts long texts between characters, by
 * reading back the captured log lines.
 */
#include "kqcore/libs/rtp/RtpDebugLog.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/os/TestLogCapture.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace rtp {
namespace {

// The text of the one captured line, after "RtpDebug: [<address>] ".
std::string onlyText() {
  std::vector<std::string> lines = os::TestLogCapture::instance().lines();
  // The count as text makes a failed comparison show how many lines there were.
  if (lines.size() != 1) return "<" + std::to_string(lines.size()) + " lines>";
  size_t at = lines[0].find("] ");
  return at == std::string::npos ? lines[0] : lines[0].substr(at + 2);
}

TEST(RtpDebugLogTest, KeepsTheLevelOfItsCreationAndCutsOnCharacters) {
  os::TestLogCapture::Route route("RtpDebug:oscap:100");
  plat::IntParameter& level = RtpDebugLog::levelParam();
  RtpDebugLog quiet;
  // The level is 1 only while `traced` is made, so `quiet` keeps the earlier level and `traced`
  // keeps 1 after the reset.
  level.setParam("1", 10);
  RtpDebugLog traced;
  level.unsetParam(10, true);

  quiet.log(1, "not written");
  traced.log(2, "too detailed");
  EXPECT_TRUE(os::TestLogCapture::instance().lines().empty());

  traced.log(1, "id %d", 5);
  EXPECT_EQ(onlyText(), "id 5");
  char address[32];
  std::snprintf(address, sizeof(address), "[%p]", static_cast<const void*>(&traced));
  EXPECT_EQ(os::TestLogCapture::instance().count(address), 1);

  // 300 two-byte characters: 255 bytes would end inside the 128th.
  std::string wide;
  for (int i = 0; i < 300; i++) wide += "\xc3\xa9";
  os::TestLogCapture::instance().clear();
  traced.log(1, "%s", wide.c_str());
  // 127 whole characters make 254 bytes. With the x in front, the next case fills all 255, and
  // nothing more is dropped.
  EXPECT_EQ(onlyText(), wide.substr(0, 254));
  os::TestLogCapture::instance().clear();
  traced.log(1, "x%s", wide.c_str());
  EXPECT_EQ(onlyText(), "x" + wide.substr(0, 254));
}

}  // namespace
}  // namespace rtp
