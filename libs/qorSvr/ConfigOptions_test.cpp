// The configuration and host-identifier options of the server program, run
// as a real process in a private home directory, and the reload of a running
// server's configuration layers.
#include <gtest/gtest.h>
#include <signal.h>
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
#include "libs/qorSvr/ServeTestSupport_test.h"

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

// A refused line of a configuration file or a -tvqconfigfile file is logged
// with the file, the line and the reason (never the value); the server
// starts with the rest.
TEST(ConfigOptionsTest, RefusedFileLinesAreLoggedAndTheRestApplies) {
  ServerCopy copy;
  ASSERT_TRUE(copy.ok());
  plat::mkDirs((copy.dir() + "/tvq/config.d").c_str(), false, false);
  std::string common = copy.dir() + "/tvq/config.d/common";
  writeText(common, "Desktop=from config.d\nNoSuchSetting=1\n\nRfbPort=s3cret\n");
  RunProgram run;
  writeText(run.dir() + "/extra", "LogKeepDays=x\nQueryConnectTimeout=17\n");
  run.start(copy.path(), {"-virtual", "-tvqconfigfile", run.dir() + "/extra", "Log=*:stderr:30",
                          "LogDir=" + run.dir(), "RfbPort=0", "StartUI=0"});
  ASSERT_TRUE(run.waitForStderr("ServerManager: Server started")) << run.err();
  ASSERT_GT(run.pid(), 0) << run.err();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(), 0) << run.err();
  std::string err = run.err();
  for (const std::string& line :
       {common + ", line 2: The parameter 'NoSuchSetting' does not exist; the line is ignored",
        common + ", line 4: Invalid value for parameter 'RfbPort'; the line is ignored",
        run.dir() + "/extra, line 1: Invalid value for parameter 'LogKeepDays'; the line is "
                    "ignored",
        std::string("Configuration: Desktop=from config.d (Preference)"),
        std::string("Configuration: QueryConnectTimeout=17 (Preference)")})
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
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
  run.start(serverProgram(), {"-service", "-dumpXML"});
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

// A control command to the virtual-mode server of the display; its output.
std::string controlCommand(const std::string& program, const Xvfb& x,
                           const std::vector<std::string>& args) {
  RunProgram run;
  run.env = {{"DISPLAY", x.name()}};
  std::vector<std::string> all = {"-virtual"};
  all.insert(all.end(), args.begin(), args.end());
  run.start(program, all);
  int rc = run.wait(60);
  EXPECT_EQ(rc, 0) << args[0] << ": " << run.err();
  return run.out();
}

std::string currentValue(const std::string& program, const Xvfb& x, const char* name) {
  return controlCommand(program, x, {"-getconfig", name});
}

// "-reload" reads the edited layers again; what the command line and
// "-tvqconfigfile" gave stays, also a value equal to the file's at start,
// and the policy layer still beats the configuration layer.
TEST(ConfigReloadTest, ReloadAppliesEditedFilesAndKeepsCommandLineValues) {
  Xvfb x;
  if (x.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  ServerCopy copy;
  ASSERT_TRUE(copy.ok());
  std::string config = copy.dir() + "/tvq/config.d/common";
  std::string policy = copy.dir() + "/tvq/policy.d/common";
  for (const char* d : {"/tvq/config.d", "/tvq/policy.d"})
    plat::mkDirs((copy.dir() + d).c_str(), false, false);
  writeText(config,
            "ConnNotifyTimeout=4\nDesktop=file-one\nBlacklistThreshold=7\n"
            "QueryConnectTimeout=11\nBlacklistTimeout=30\nLogKeepDays=3\n");
  writeText(policy, "BlacklistTimeout=45\n");
  RunProgram extraDir;
  writeText(extraDir.dir() + "/extra", "QueryConnectTimeout=22\n");
  Server server(
      x,
      {"-tvqconfigfile", extraDir.dir() + "/extra", "Desktop=from-cmdline", "BlacklistThreshold=7"},
      freePort(), {"SecurityTypes=None"}, copy.path());
  ASSERT_TRUE(server.run.waitForStderr("SModuleCtrlCommsListen: listening on")) << server.run.err();
  const std::string& program = copy.path();
  EXPECT_EQ(currentValue(program, x, "BlacklistTimeout"), "BlacklistTimeout=45\n");
  EXPECT_EQ(currentValue(program, x, "LogKeepDays"), "LogKeepDays=3\n");

  writeText(config,
            "ConnNotifyTimeout=8\nDesktop=file-two\nBlacklistThreshold=9\n"
            "QueryConnectTimeout=33\nBlacklistTimeout=31\n");
  writeText(policy, "BlacklistTimeout=46\n");
  writeText(extraDir.dir() + "/extra", "QueryConnectTimeout=99\n");
  controlCommand(program, x, {"-reload"});
  // The command only asks: the server reloads on its own loop.
  std::string edited;
  for (auto end = Clock::now() + std::chrono::seconds(30);
       Clock::now() < end && edited != "ConnNotifyTimeout=8\n"; sleepMs(100))
    edited = currentValue(program, x, "ConnNotifyTimeout");
  EXPECT_EQ(edited, "ConnNotifyTimeout=8\n") << server.run.err();
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"Desktop", "from-cmdline"},
      {"BlacklistThreshold", "7"},
      {"QueryConnectTimeout", "22"},
      {"BlacklistTimeout", "46"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(currentValue(program, x, c.name), std::string(c.name) + "=" + c.value + "\n");
  EXPECT_NE(currentValue(program, x, "LogKeepDays"), "LogKeepDays=3\n")
      << "a removed line means the default";

  // SIGHUP (a closed terminal, an init system's reload) reloads the same
  // way and ends nothing.
  writeText(config, "ConnNotifyTimeout=12\n");
  server.run.signal(SIGHUP);
  for (auto end = Clock::now() + std::chrono::seconds(30);
       Clock::now() < end && edited != "ConnNotifyTimeout=12\n"; sleepMs(100))
    edited = currentValue(program, x, "ConnNotifyTimeout");
  EXPECT_EQ(edited, "ConnNotifyTimeout=12\n") << server.run.err();
  EXPECT_NE(server.run.err().find("main: Got signal SIGHUP"), std::string::npos)
      << server.run.err();
  EXPECT_EQ(server.terminate(), 0) << server.run.err();
}

}  // namespace
}  // namespace qorSvr
