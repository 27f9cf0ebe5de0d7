/*
 * Checks how device URIs are split and how the socket path and spool directory are put together. A
 * table of URIs runs through parseDeviceUri with the outputs asked for, and the good ones again
 * with null outputs. The socket path checks compare against a directory obtained from
 * os::makeNamedPipePath, so they do not spell out where it lies.
 */
#include "libs/print/DeviceUri.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "kqcore/base/os/NamedPipeListener.h"

namespace print {
namespace {

TEST(ParseDeviceUri, FormatUidAndPrinterId) {
  struct Case {
    const char* uri;
    bool ok;
    const char* format;
    uid_t uid;
    const char* printerId;
  } cases[] = {
      {"ktvq:/PDF/1000@0x10_0x1", true, "PDF", 1000, "0x10_0x1"},
      {"ktvq:/ZRLE/0@0x1f4a_0x2", true, "ZRLE", 0, "0x1f4a_0x2"},
      // Whatever follows the printer id is not part of it.
      {"ktvq:/PS/7@0x1_0x2/extra", true, "PS", 7, "0x1_0x2"},
      {"ktvq:/PS/4294967295@id", true, "PS", 4294967295u, "id"},
      {"ktvq:/PS/-1@id", true, "PS", uid_t(-1), "id"},
      {"ktvq:/PS/-2147483648@id", true, "PS", uid_t(-2147483648LL), "id"},
      {"ktvq:/PDF/1000", false, "", 0, ""},
      {"ktvq:/PDF/1000@", false, "", 0, ""},
      {"ktvq:/PDF/1000@/x", false, "", 0, ""},
      {"ktvq:/PDF", false, "", 0, ""},
      {"ipp://PDF/1000@0x10_0x1", false, "", 0, ""},
      {"ktvq:PDF/1000@0x10_0x1", false, "", 0, ""},
      {"KTVQ:/PDF/1000@0x10_0x1", false, "", 0, ""},
      {"ktvq:/PDF/@0x10_0x1", false, "", 0, ""},
      {"ktvq:/PDF/10x@0x10_0x1", false, "", 0, ""},
      {"ktvq:/PDF/4294967296@id", false, "", 0, ""},
      {"ktvq:/PDF/-2147483649@id", false, "", 0, ""},
      {"", false, "", 0, ""},
      {nullptr, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri ? c.uri : "null");
    // Starting values that no case expects, so an accepted URI whose output was not written shows
    // up as a mismatch.
    std::string format = "unset", id = "unset";
    uid_t uid = 12345;
    ASSERT_EQ(parseDeviceUri(c.uri, &format, &uid, &id), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(format, c.format);
    EXPECT_EQ(uid, c.uid);
    EXPECT_EQ(id, c.printerId);
    // Outputs not asked for are not needed.
    EXPECT_TRUE(parseDeviceUri(c.uri, nullptr, nullptr, nullptr));
  }
  // Without the uid asked for, a malformed one does not matter.
  EXPECT_TRUE(parseDeviceUri("ktvq:/PDF/x@id", nullptr, nullptr, nullptr));
}

TEST(BackendSocketPath, PerUserDirectoryOfTheUidAndThePrinterId) {
  std::string mine = backendSocketPath(geteuid(), "0x10_0x1");
  // A null user is expected to give the same directory as the effective uid; cutting the path at
  // its last slash leaves that directory.
  std::string dir = os::makeNamedPipePath("x", nullptr, "print", 0, -1).c_str();
  dir.erase(dir.rfind('/'));
  EXPECT_EQ(mine, dir + "/print.0x10_0x1");
  std::string other = backendSocketPath(4242, "0x2_0x3");
  EXPECT_EQ(other.substr(other.rfind('/')), "/print.0x2_0x3");
  // For another uid the whole directory is not compared, only that its name ends in the uid.
  EXPECT_NE(other.find("-4242/"), std::string::npos) << other;
  EXPECT_EQ(spoolDirFor("/var/spool/ktvq", 1000), "/var/spool/ktvq/1000");
}

}  // namespace
}  // namespace print
