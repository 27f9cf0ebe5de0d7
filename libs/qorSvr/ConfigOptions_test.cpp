// The configuration and host-identifier options of the server program, run
// as a real process in a private home directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/kqutil/XmlConfig.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/InStream.h"
#include "libs/qorSvr/RunProgram_test.h"

namespace qorSvr {
namespace {

const std::string kServer = KTVQSERVER_PATH;

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The server linked (or copied) into the run's directory, so that the
// configuration layers beside the program are private to the test.
std::string privateServer(const RunProgram& run) {
  std::string path = run.dir() + "/ktvqserver-x11";
  if (link(kServer.c_str(), path.c_str()) != 0) {
    std::ifstream in(kServer, std::ios::binary);
    std::ofstream(path, std::ios::binary) << in.rdbuf();
    chmod(path.c_str(), 0755);
  }
  return path;
}

std::string serverDir() {
  return kServer.substr(0, kServer.rfind('/'));
}

// The dumped document, parsed; fails the test when it does not parse.
std::string dumpedValue(const std::string& xml, const char* name) {
  plat::Configuration doc("config");
  try {
    kqutil::XmlConfig::read(doc, xml.c_str(), nullptr);
  } catch (plat::Exception& e) {
    ADD_FAILURE() << e.str();
    return "";
  }
  plat::ConfigParameter* p = doc.get(name);
  return p ? std::string(p->getValueStr().c_str()) : std::string("<none>");
}

TEST(ConfigOptionsTest, DumpXmlShowsTheLayersAndTheCommandLine) {
  RunProgram run(serverDir());
  std::string server = privateServer(run);
  for (const char* d : {"/tvq/config.d", "/tvq/policy.d"})
    plat::mkDirs((run.dir() + d).c_str(), false, false);
  writeText(run.dir() + "/tvq/config.d/common",
            "Desktop=from config.d\nLocale=fr\nLogFile=config.log\n");
  writeText(run.dir() + "/tvq/policy.d/common", "Desktop=from policy.d\n");
  writeText(run.dir() + "/extra", "Locale=de\n");
  run.start(server, {"-tvqconfigfile", run.dir() + "/extra", "LogFile=cmdline.log", "-dumpXML"});
  ASSERT_EQ(run.wait(), 0) << run.err();
  std::string out = run.out();
  EXPECT_EQ(out.rfind("<?xml", 0), 0u);
  EXPECT_NE(out.find("<config>"), std::string::npos);
  EXPECT_EQ(dumpedValue(out, "Desktop"), "from policy.d") << "policy.d beats config.d";
  EXPECT_EQ(dumpedValue(out, "Locale"), "de") << "-tvqconfigfile comes after the files";
  EXPECT_EQ(dumpedValue(out, "LogFile"), "cmdline.log");
}

TEST(ConfigOptionsTest, BadConfigFileArgumentsEndStartUp) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"-tvqconfigfile"}, "Missing argument to '-tvqconfigfile'. Run with -help for usage."},
      {{"-tvqconfigfile", "/nonexistent/cfg"}, "No such file or directory"},
  };
  for (const Case& c : cases) {
    RunProgram run;
    run.start(kServer, c.args);
    EXPECT_EQ(run.wait(), 1) << c.message;
    EXPECT_NE(run.err().find(c.message), std::string::npos) << run.err();
  }
}

// The parent's side of "-configHelper": descriptor 0 of the program is its
// end of a socket pair ("-dummy").
TEST(ConfigOptionsTest, ConfigHelperServesItsParentUntilTheEnd) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  RunProgram run;
  run.start(kServer, {}, [&] {
    dup2(fds[1], 0);
    close(fds[0]);
    close(fds[1]);
    const char* argv[] = {kServer.c_str(), "-configHelper", "-dummy", nullptr};
    execv(kServer.c_str(), const_cast<char**>(argv));
    return 97;
  });
  close(fds[1]);
  struct Reply : io::MsgIpc::Reader, io::MsgIpc::Callback {
    bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
      xml = in.readString(1u << 24, false).c_str();
      return true;
    }
    void ipcClosed(io::MsgIpc*) override {}
    std::string xml;
  } reply;
  {
    io::FdSelectManager mgr;
    io::MsgIpc channel(&reply, "ConfigHelper", true);
    channel.addReader("dumpXMLResp", &reply);
    channel.ioAccept(new io::FdIo(fds[0], true, false));
    rdr::FramedOutStream& out = channel.writeMsg("dumpXML");
    out.writeString8("en");
    out.endMsg(true);
    channel.readMessage("dumpXMLResp");
  }
  EXPECT_EQ(reply.xml.rfind("<?xml", 0), 0u);
  EXPECT_NE(dumpedValue(reply.xml, "Desktop"), "<none>");
  EXPECT_EQ(run.wait(), 0) << run.err();
}

TEST(ConfigOptionsTest, DumpXmlInServiceModeNeedsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another account";
  RunProgram run;
  run.asUser = 65534;
  run.start(kServer, {"-service", "-dumpXML"});
  EXPECT_EQ(run.wait(), 1);
  EXPECT_EQ(run.out().find("<?xml"), std::string::npos);
}

TEST(ConfigOptionsTest, CreateHostIdMakesOneStableId) {
  RunProgram run;
  std::string path = run.dir() + "/etc/tvq/updateid";
  std::string setting = "-_UpdateIdFile=" + path;
  run.start(kServer, {setting, "-createHostId"});
  ASSERT_EQ(run.wait(), 0) << run.err();
  std::string id = readFile(path);
  EXPECT_EQ(id.size(), 36u);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  RunProgram again;
  again.start(kServer, {setting, "-createhostid"});
  ASSERT_EQ(again.wait(), 0) << again.err();
  EXPECT_EQ(readFile(path), id) << "stable across runs";
}

TEST(ConfigOptionsTest, CreateHostIdThatCannotSaveStillExitsWithZero) {
  RunProgram run;
  writeText(run.dir() + "/blocker", "x");
  run.start(kServer, {"-_UpdateIdFile=" + run.dir() + "/blocker/updateid", "-createHostId"});
  EXPECT_EQ(run.wait(), 0) << run.err();
}

}  // namespace
}  // namespace qorSvr
