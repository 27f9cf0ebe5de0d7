#include "libs/print/CupsApi.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "kqcore/base/plat/DynamicFn.h"
#include "kqcore/base/plat/FileTestDir.h"

// The client library keeps per-thread state that the main thread never
// frees; it stays mapped (see CupsServer) so that the leak checker can name it.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcups.so\n";
}

namespace print {
namespace {

constexpr const char* kCupsd = "/usr/sbin/cupsd";

// A printer description small enough to read at a glance.
constexpr const char* kPpd = R"ppd(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "KQTEST.PPD"
*Manufacturer: "Test"
*Product: "(Test)"
*ModelName: "Test Printer"
*ShortNickName: "Test Printer"
*NickName: "Test Printer"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*OpenUI *PageSize/Page Size: PickOne
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]>>setpagedevice"
*PageSize Letter/Letter: "<</PageSize[612 792]>>setpagedevice"
*CloseUI: *PageSize
*DefaultPageRegion: A4
*PageRegion A4/A4: "<</PageSize[595 842]>>setpagedevice"
*PageRegion Letter/Letter: "<</PageSize[612 792]>>setpagedevice"
*DefaultImageableArea: A4
*ImageableArea A4/A4: "0 0 595 842"
*ImageableArea Letter/Letter: "0 0 612 792"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
*PaperDimension Letter/Letter: "612 792"
)ppd";

// The backend of the queues' "ktvq:" device URIs: it copies each job into
// the test directory as "out-<job id>".
constexpr const char* kBackend = R"sh(#!/bin/sh
[ $# -eq 0 ] && { echo 'direct ktvq "Test" "Test"'; exit 0; }
out="$(dirname "$0")/../../out-$1"
if [ -n "$6" ]; then cat "$6" > "$out.tmp"; else cat > "$out.tmp"; fi
mv "$out.tmp" "$out"
)sh";

int freeLoopbackPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

bool answers(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Output of a shell command run against the test's server.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One private cupsd for the whole suite, on a loopback port of its own.
class CupsServer {
 public:
  CupsServer() {
    if (access(kCupsd, X_OK) != 0) {
      why_ = "no cupsd installed";
      return;
    }
    if (geteuid() != 0) {
      why_ = "cupsd needs root to run from a private configuration";
      return;
    }
    dlopen("libcups.so.2", RTLD_LAZY | RTLD_NODELETE);
    chmod(dir_.path().c_str(), 0755);
    for (const char* d : {"bin", "bin/backend", "spool", "cache", "log", "state", "tmp"})
      mkdir((dir_ / d).c_str(), 0755);
    // The daemon's own helpers come from the system; the backend is ours.
    for (const char* d : {"daemon", "notifier"})
      symlink((std::string("/usr/lib/cups/") + d).c_str(), (dir_ / "bin/" + d).c_str());
    chmod(dir_.write("bin/backend/ktvq", kBackend).c_str(), 0700);
    ppd_ = dir_.write("test.ppd", kPpd);
    port_ = freeLoopbackPort();
    std::ostringstream conf;
    conf << "Listen 127.0.0.1:" << port_ << "\nLogLevel info\nWebInterface No\nBrowsing No\n"
         << "DefaultAuthType None\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
         << "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
         << "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
    const std::string& t = dir_.path();
    std::ostringstream files;
    files << "ServerRoot " << t << "\nServerBin " << t << "/bin\nRequestRoot " << t
          << "/spool\nCacheDir " << t << "/cache\nStateDir " << t << "/state\nTempDir " << t
          << "/tmp\nErrorLog " << t << "/log/error_log\nAccessLog " << t
          << "/log/access_log\nPageLog " << t << "/log/page_log\nPrintcap " << t << "/printcap\n"
          << "User lp\nGroup lp\nSystemGroup root\nSandboxing Relaxed\n";
    std::string confPath = dir_.write("cupsd.conf", conf.str());
    std::string filesPath = dir_.write("cups-files.conf", files.str());
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execl(kCupsd, kCupsd, "-f", "-c", confPath.c_str(), "-s", filesPath.c_str(), nullptr);
      _exit(127);
    }
    while (!answers(port_)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        why_ = "cupsd did not start: " + readFile(t + "/log/error_log");
        return;
      }
      usleep(20000);
    }
    server_ = "127.0.0.1:" + std::to_string(port_);
    setenv("CUPS_SERVER", server_.c_str(), 1);
  }
  ~CupsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  const std::string& why() const { return why_; }
  bool running() const { return pid_ > 0; }
  const std::string& ppd() const { return ppd_; }
  std::string out(int job) const { return dir_ / ("out-" + std::to_string(job)); }
  // The command-line client aimed at this server.
  std::string tool(const char* name) const { return std::string(name) + " -h " + server_; }

 private:
  plat::FileTestDir dir_;
  std::string why_, ppd_, server_;
  int port_ = 0;
  pid_t pid_ = -1;
};

class CupsApiTest : public ::testing::Test {
 protected:
  static CupsServer& server() {
    if (!server_) server_ = new CupsServer;
    return *server_;
  }
  // The daemon goes with the suite.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static inline CupsServer* server_ = nullptr;
  void SetUp() override {
    if (!server().running()) GTEST_SKIP() << server().why();
    ASSERT_TRUE(cupsAvailable());
    cupsInit();
  }

  // The names listed after "Users allowed:" by the command-line client.
  std::string allowedUsers(const std::string& queue) {
    std::istringstream in(run(server().tool("lpstat") + " -l -p " + queue));
    std::string line, users;
    bool inList = false;
    while (std::getline(in, line)) {
      if (line.find("Users allowed:") != std::string::npos) {
        inList = true;
        continue;
      }
      if (inList) {
        if (line.find(':') != std::string::npos) break;
        size_t b = line.find_first_not_of(" \t");
        if (b != std::string::npos) users += (users.empty() ? "" : ",") + line.substr(b);
      }
    }
    return users;
  }
  // True when CUPS takes a raw job from `user` for the queue.
  bool accepts(const std::string& queue, const std::string& user) {
    std::string out =
        run(server().tool("lp") + " -U " + user + " -d " + queue + " -o raw " + server().ppd());
    return out.find("request id is") != std::string::npos;
  }
};

TEST_F(CupsApiTest, QueueIsAddedChangedAndDeleted) {
  ASSERT_TRUE(
      cupsAddPrinter("kqlife", "Office printer", server().ppd().c_str(), "dev1", "alice", "pdf"));
  EXPECT_EQ(cupsLastError(), 0) << ippErrorString(cupsLastError());
  EXPECT_EQ(cupsGetDeviceUri("kqlife"), "ktvq:/pdf/dev1");
  EXPECT_EQ(allowedUsers("kqlife"), "alice");
  EXPECT_TRUE(accepts("kqlife", "alice"));
  EXPECT_FALSE(accepts("kqlife", "bob"));

  ASSERT_TRUE(cupsSetAllowedUsers("kqlife", "bob"));
  EXPECT_EQ(allowedUsers("kqlife"), "bob");
  EXPECT_TRUE(accepts("kqlife", "bob"));
  EXPECT_FALSE(accepts("kqlife", "alice"));
  // Adding again changes the queue in place.
  ASSERT_TRUE(
      cupsAddPrinter("kqlife", "Office printer", server().ppd().c_str(), "dev2", "bob", "ps"));
  EXPECT_EQ(cupsGetDeviceUri("kqlife"), "ktvq:/ps/dev2");

  ASSERT_TRUE(cupsDeletePrinter("kqlife"));
  EXPECT_EQ(cupsLastError(), 0);
  EXPECT_EQ(cupsGetDeviceUri("kqlife"), std::nullopt);
}

TEST_F(CupsApiTest, UnknownQueueHasNoDeviceUri) {
  EXPECT_EQ(cupsGetDeviceUri("kqnosuchqueue"), std::nullopt);
  // CUPS answers the deletion, refusing it.
  EXPECT_TRUE(cupsDeletePrinter("kqnosuchqueue"));
  EXPECT_NE(cupsLastError(), 0);
}

TEST_F(CupsApiTest, WithoutUserNobodyMayPrint) {
  const char* none[] = {nullptr, ""};
  for (const char* user : none) {
    SCOPED_TRACE(user ? "empty user" : "null user");
    ASSERT_TRUE(cupsAddPrinter("kqnouser", "", server().ppd().c_str(), "d", user, "pdf"));
    for (const char* who : {"alice", "root", "anonymous", "\"\""})
      EXPECT_FALSE(accepts("kqnouser", who)) << who;
    ASSERT_TRUE(cupsSetAllowedUsers("kqnouser", "alice"));
    EXPECT_TRUE(accepts("kqnouser", "alice"));
    ASSERT_TRUE(cupsSetAllowedUsers("kqnouser", user));
    EXPECT_FALSE(accepts("kqnouser", "alice"));
  }
  cupsDeletePrinter("kqnouser");
}

TEST(CupsQueueName, KeepsOnlySafeBytes) {
  struct {
    const char* name;
    const char* queue;
  } cases[] = {
      {"Office_Printer-2.1", "Office_Printer-2.1"},
      {"HP Laser #3", "HP_Laser__3"},
      {"a/b", "a_b"},
      {"q?printer-uri=x", "q_printer-uri_x"},
      {"50%2F", "50_2F"},
      {"caf\xc3\xa9", "caf__"},
      {"", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cupsQueueName(c.name), c.queue) << c.queue;
}

TEST_F(CupsApiTest, UnsafeNameMakesOnlyTheSafeQueue) {
  // Without the mend "?" would end the resource and "%2F" name another path.
  const char* name = "kq odd?x=1%2F#/y";
  ASSERT_TRUE(cupsAddPrinter(name, "", server().ppd().c_str(), "d", "alice", "pdf"));
  EXPECT_EQ(cupsGetDeviceUri("kq_odd_x_1_2F__y"), "ktvq:/pdf/d");
  EXPECT_EQ(cupsGetDeviceUri(name), "ktvq:/pdf/d");
  EXPECT_EQ(cupsGetDeviceUri("kq"), std::nullopt);
  EXPECT_EQ(cupsGetDeviceUri("kq odd"), std::nullopt);
  ASSERT_TRUE(cupsDeletePrinter(name));
  EXPECT_EQ(cupsGetDeviceUri("kq_odd_x_1_2F__y"), std::nullopt);
}

TEST_F(CupsApiTest, PrintFileReachesTheBackend) {
  const char* me = getenv("USER");
  std::string user = me && *me ? me : "root";
  ASSERT_TRUE(cupsAddPrinter("kqprint", "", server().ppd().c_str(), "d", user.c_str(), "pdf"));
  {
    CupsDests dests;
    ASSERT_NE(dests.find("kqprint"), nullptr);
    CupsPpd ppd("kqprint");
    EXPECT_EQ(ppd.pageWidth("Letter"), 612);
    EXPECT_EQ(ppd.pageLength("A4"), 842);
  }
  std::string doc = server().ppd();
  printFile("kqprint", doc.c_str(), "test job", "application/vnd.cups-raw", false);
  // Once the queue is empty the job has been through the backend.
  while (run(server().tool("lpstat") + " -o kqprint").find("kqprint-") != std::string::npos)
    usleep(20000);
  std::string want = readFile(doc);
  bool found = false;
  for (int job = 1; job < 64 && !found; job++)
    found = access(server().out(job).c_str(), F_OK) == 0 && readFile(server().out(job)) == want;
  EXPECT_TRUE(found);

  // A job CUPS refuses is a failure, not a job.
  ASSERT_TRUE(cupsSetAllowedUsers("kqprint", ""));
  try {
    printFile("kqprint", doc.c_str(), "t", "application/vnd.cups-raw", true);
    ADD_FAILURE() << "no exception";
  } catch (const cups::PrintFailed& e) {
    EXPECT_EQ(
        std::string(e.text()).rfind("Failed to print '" + doc + "' to printer 'kqprint': ", 0), 0u)
        << e.text();
  }
  cupsDeletePrinter("kqprint");

  try {
    printFile("kqnosuchqueue", doc.c_str(), "t", nullptr, false);
    FAIL() << "no exception";
  } catch (const cups::PrintFailed& e) {
    EXPECT_STREQ(e.type(), "PrintFailed");
    EXPECT_EQ(std::string(e.text()),
              "Failed to print '" + doc + "' to unknown printer 'kqnosuchqueue'");
  }
}

TEST_F(CupsApiTest, DefaultDestinationIsMarkedByName) {
  for (const char* q : {"kqdesta", "kqdestb"})
    ASSERT_TRUE(cupsAddPrinter(q, "", server().ppd().c_str(), "d", "alice", "pdf"));
  {
    CupsDests dests;
    ASSERT_NE(dests.find("kqdesta"), nullptr);
    ASSERT_NE(dests.find("kqdestb"), nullptr);
    EXPECT_EQ(dests.at(dests.count()), nullptr);
    dests.setDefault("KQDESTB");
    for (int i = 0; i < dests.count(); i++)
      EXPECT_EQ(dests.at(i)->isDefault != 0, std::string(dests.at(i)->name) == "kqdestb")
          << dests.at(i)->name;
    EXPECT_EQ(dests.defaultName(), "kqdestb");
    dests.setDefault("kqdesta");
    EXPECT_EQ(dests.defaultName(), "kqdesta");
    EXPECT_FALSE(dests.find("kqdestb")->isDefault);
  }
  CupsOptions options;
  options.add("fitplot", "true");
  options.add("media", "A4");
  EXPECT_STREQ(options.get("media"), "A4");
  EXPECT_EQ(options.get("copies"), nullptr);
  for (const char* q : {"kqdesta", "kqdestb"}) cupsDeletePrinter(q);
}

}  // namespace
}  // namespace print
