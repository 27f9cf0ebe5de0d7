// The default printer as the desktop user sets it, against a private cupsd:
// the work runs in a child process as an unprivileged user whose home is a
// test directory, so that the user's own CUPS settings are what changes.
#include "app/ktvqserverui/DefaultPrinter.h"
#include "app/ktvqserverui/UiProcess_test.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "libs/print/CupsApi.h"
#include "libs/print/CupsServer_test.h"

namespace ui {
namespace {

using print::test::CupsServer;
using print::test::run;

constexpr uid_t kNobody = 65534;

class DefaultPrinterTest : public ::testing::Test {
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
    ASSERT_TRUE(print::cupsAvailable());
    print::cupsInit();
    for (const char* q : {"kqalpha", "kqbeta"})
      ASSERT_TRUE(print::cupsAddPrinter(q, "", server().ppd().c_str(), q, "nobody", "pdf")) << q;
    ASSERT_EQ(chown(home.path().c_str(), kNobody, kNobody), 0);
  }
  void TearDown() override {
    for (const char* q : {"kqalpha", "kqbeta"}) print::cupsDeletePrinter(q);
  }

  // Runs `fn` as the user nobody with HOME at the test directory, in a child
  // process; a fresh thread there starts the client library's per-thread
  // state afresh, so that it reads that HOME. Gives what fn returned.
  std::string asDesktopUser(const std::function<std::string()>& fn) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::string out;
      if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
          setresuid(kNobody, kNobody, kNobody) != 0) {
        out = "cannot become nobody";
      } else {
        setenv("HOME", home.path().c_str(), 1);
        std::thread t([&] {
          try {
            out = fn();
          } catch (plat::Exception& e) {
            out = std::string("<") + e.str() + ">";
          }
        });
        t.join();
      }
      ssize_t n = write(fds[1], out.data(), out.size());
      _exit(n == ssize_t(out.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
  }

  plat::FileTestDir home;
};

TEST_F(DefaultPrinterTest, NamedQueueBecomesTheUsersDefaultOthersLeaveIt) {
  struct Step {
    const char* name;
    bool found;
    const char* defaultAfter;
  };
  const Step steps[] = {
      {"kqalpha", true, "kqalpha"},
      {"KQBETA", true, "kqbeta"},
      // Neither an empty name nor an unknown queue changes the choice.
      {"", true, "kqbeta"},
      {nullptr, true, "kqbeta"},
      {"kqnosuch", false, "kqbeta"},
  };
  std::string lpstat = server().tool("lpstat") + " -d";
  std::string got = asDesktopUser([&] {
    std::ostringstream out;
    for (const Step& s : steps) {
      bool found = makeDefaultPrinter(s.name);
      // A fresh list: what was saved, not what this process holds.
      out << found << " " << print::CupsDests().defaultName() << "\n";
    }
    out << run(lpstat);
    return out.str();
  });
  std::ostringstream want;
  for (const Step& s : steps) want << s.found << " " << s.defaultAfter << "\n";
  want << "system default destination: kqbeta\n";
  EXPECT_EQ(got, want.str());
  // The choice is the user's own: it lives in the user's home.
  EXPECT_NE(print::test::readFile(home.path() + "/.cups/lpoptions").find("Default kqbeta"),
            std::string::npos);
}

// Settings that cannot be written are a failure, not a success.
TEST_F(DefaultPrinterTest, UnwritableSettingsFail) {
  ASSERT_EQ(chown(home.path().c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(home.path().c_str(), 0755), 0);
  std::string got = asDesktopUser([] {
    makeDefaultPrinter("kqalpha");
    return std::string("saved");
  });
  EXPECT_EQ(got.rfind("<Cannot save the printer list: ", 0), 0u) << got;
}

// The program itself, run as the desktop user: "defaultPrinter" from the
// server sets that user's default; an empty or unknown name leaves it.
TEST_F(DefaultPrinterTest, UserInterfaceSetsTheNamedQueueAsTheDesktopUsersDefault) {
  test::Xvfb x;
  if (x.name().empty()) GTEST_SKIP() << "no Xvfb";
  test::UiProcess ui(x.name(), {}, kNobody);
  for (const char* name : {"kqalpha", "kqbeta", "", "kqnosuch"})
    ui.server().sendString8("defaultPrinter", name);
  // Answered only after everything before it has been handled.
  ui.server().fileTransferUi(true);
  ui.server().nextAnnouncement();
  EXPECT_NE(print::test::readFile(ui.home() / ".cups/lpoptions").find("Default kqbeta"),
            std::string::npos);
  ui.server().close();
}

}  // namespace
}  // namespace ui
