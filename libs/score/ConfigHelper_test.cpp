// The helper served in a forked child over a socket pair, driven by a
// blocking channel in the parent as the options dialog would.
#include "libs/score/ConfigHelper.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/kqutil/ConfigStore.h"
#include "kqcore/base/kqutil/XmlConfig.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/InStream.h"
#include "libs/score/ScoreTranslations.h"
#include "libs/score/SpineParams.h"

namespace score {
namespace {

// Made before the fork, so the child has both parameters under the same names.
plat::IntParameter helperX("CfgHelperX", "test", 0);
plat::IntParameter helperY("CfgHelperY", "test", 0);

// Finds no key and drops what it is given; the tests here exchange only configuration requests.
struct NullStore : os::PersistentStore {
  bool get(const char*, plat::MBuf<unsigned char>&) override { return false; }
  void set(const char*, const plat::MBuf<unsigned char>&) override {}
  void remove(const char*) override {}
};

struct Replies : io::MsgIpc::Reader, io::MsgIpc::Callback {
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    last = name;
    // Only the dump has a body to read, up to 16777216 bytes; any other reply clears the text of
    // the one before.
    body = std::strcmp(name, "dumpXMLResp") == 0 ? in.readString(1u << 24, false).c_str() : "";
    return true;
  }
  void ipcClosed(io::MsgIpc*) override {}
  std::string last, body;
};

// A file that cannot be opened gives an empty string, so a search in it fails the test's
// expectation.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A test calls startHelper, then any number of requests, then finish, which ends the child and
// collects its verdict.
class ConfigHelperTest : public ::testing::Test {
 protected:
  // Runs the helper in a child on one end; `check` runs there afterwards
  // and its result is the child's exit code.
  void startHelper(const std::function<int(const char* error)>& check) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A copy of the parent's end left open here would keep the stream from ending when the
      // parent closes its own, and run() would not return.
      close(fds[0]);
      registerTranslations();
      loc::Localize::instance().init({});
      kqutil::ConfigStoreFile::Paths paths;
      paths.pathComp = plat::String("tvq");
      paths.systemConfigDir = plat::String((dir / "sys").c_str());
      paths.userConfigDir = plat::String(dir.path().c_str());
      paths.userConfigFile = plat::String((dir / "prefs").c_str());
      paths.appName = plat::String("app");
      kqutil::ConfigStoreFile store(paths);
      NullStore keys;
      // Lives outside the inner block because lastError() points into the helper, which is gone by
      // the time check runs.
      std::string error;
      {
        // The fixture's event loop came along with the fork.
        ConfigHelper helper(new io::FdIo(fds[1], true, false), &keys);
        try {
          helper.run();
          error = helper.lastError();
        } catch (plat::Exception& e) {
          error = e.str();
        }
      }
      // Leaves without running the fixture's destructors or the test runner's exit handlers, which
      // belong to the parent. The exit code is the child's only verdict, as its expectations would
      // not reach the parent's test result.
      _exit(check(error.c_str()));
    }
    // With the child's end closed here, a child that dies shows up as an end of stream and not as
    // an endless wait.
    close(fds[1]);
    channel = std::make_unique<io::MsgIpc>(&replies, "ConfigHelper", true);
    for (const char* n : {"dumpXMLResp", "setXMLResp", "saveSettingResp"})
      channel->addReader(n, &replies);
    channel->ioAccept(new io::FdIo(fds[0], true, false));
  }
  // Closes the parent's end; the child's exit code.
  int finish() {
    // Must come before waitpid: the child leaves run() only when this end closes, so waiting first
    // would hang.
    channel.reset();
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 stands for a child that did not exit normally, for example one killed by a signal; it
    // equals no real exit code, as these are 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Sends one request and blocks until the named reply has been read; readMsg of replies has then
  // filled last and body.
  void request(const char* name, const std::function<void(rdr::OutStream&)>& body,
               const char* reply) {
    rdr::FramedOutStream& out = channel->writeMsg(name);
    body(out);
    out.endMsg(true);
    channel->readMessage(reply);
    EXPECT_EQ(replies.last, reply);
  }

  plat::FileTestDir dir;
  io::FdSelectManager mgr;
  Replies replies;
  // Declared after replies, and so destroyed before it, because the channel holds a pointer to
  // replies.
  std::unique_ptr<io::MsgIpc> channel;
  pid_t pid = -1;
};

// The child's exit code names the failed check: 2 for a channel error, 3 for a locale still
// borrowed, 4 for a CfgHelperX without the new value or priority.
TEST_F(ConfigHelperTest, DumpsSetsAndSaves) {
  startHelper([](const char* error) {
    if (*error) {
      std::fprintf(stderr, "child: %s\n", error);
      return 2;
    }
    // The dump's locale was only borrowed; the document's values applied.
    if (loc::Localize::localeParam().getPriority() != 0) return 3;
    if (helperX.getValue() != 5 || helperX.getPriority() != plat::kPriorityPreference) return 4;
    return 0;
  });
  request(
      "dumpXML", [](rdr::OutStream& o) { o.writeString8("de"); }, "dumpXMLResp");
  // rfind with position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(replies.body.rfind("<?xml", 0), 0u);
  EXPECT_NE(replies.body.find("name=\"CfgHelperX\""), std::string::npos);
  EXPECT_NE(replies.body.find("Ein Name für den Desktop"), std::string::npos)
      << "descriptions in the requester's language: "
      << replies.body.substr(replies.body.find("name=\"Desktop\""), 300);

  plat::Configuration doc("config");
  // The value 5 carries a priority above the default; readMsg skips values at default priority, so
  // the 0 given as default here is not applied.
  doc.addIntParam("CfgHelperX", "test", 0, false, 0, 100)->setParam(5, plat::kPriorityPreference);
  plat::String xml = kqutil::XmlConfig::write(doc, false, false, nullptr);
  request(
      "setXML", [&](rdr::OutStream& o) { o.writeString32(xml.c_str()); }, "setXMLResp");
  // The reply is sent only after saveChanges has returned, so the file can be read without
  // waiting.
  EXPECT_NE(readText(dir / "prefs").find("CfgHelperX=5"), std::string::npos);

  // A name that no parameter has must still bring a reply.
  request(
      "saveSetting", [](rdr::OutStream& o) { o.writeString8("NoSuchCfgHelperParam"); },
      "saveSettingResp");
  EXPECT_EQ(finish(), 0);
}

TEST_F(ConfigHelperTest, UnknownRequestIsReportedToTheParent) {
  // Exit code 0 requires an empty lastError(): a request with an unknown name must not count as a
  // channel failure in the child.
  startHelper([](const char* error) { return *error ? 1 : 0; });
  rdr::FramedOutStream& out = channel->writeMsg("nonsense");
  out.endMsg(true);
  try {
    // Expected to throw. No reader is registered for "nonsense", so the text looked for below is
    // not the "Bad message" of ConfigHelper::readMsg.
    channel->readMessage("nonsenseResp");
    ADD_FAILURE() << "no failure";
  } catch (plat::Exception& e) {
    EXPECT_NE(std::string(e.str()).find("bad msg name 'nonsense'"), std::string::npos) << e.str();
  }
  // The helper goes on serving.
  request(
      "saveSetting", [](rdr::OutStream& o) { o.writeString8("CfgHelperY"); }, "saveSettingResp");
  EXPECT_EQ(finish(), 0);
}

}  // namespace
}  // namespace score
