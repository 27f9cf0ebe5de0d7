/*
 * Runs the CUPS calls against a private cupsd and checks the results from two sides: through the
 * API itself and through the command-line tools lpstat and lp. The fixture skips its tests when
 * the daemon cannot run, for example without root, and otherwise installs the password callback
 * before the first request. The daemon is shared, so each test uses queue names of its own and
 * deletes the queues it made. The test of the name mapping needs no daemon.
 */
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
#include "libs/print/CupsServer_test.h"

// The client library keeps per-thread state that the main thread never
// frees; it stays mapped (see CupsServer) so that the leak checker can name it.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcups.so\n";
}

namespace print {
namespace {

using namespace print::test;

class CupsApiTest : public ::testing::Test {
 protected:
  static CupsServer& server() { return sharedCupsServer(); }
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!server().running()) GTEST_SKIP() << server().why();
    ASSERT_TRUE(cupsAvailable());
    cupsInit();
  }
};

TEST_F(CupsApiTest, QueueIsAddedChangedAndDeleted) {
  ASSERT_TRUE(
      cupsAddPrinter("kqlife", "Office printer", server().ppd().c_str(), "dev1", "alice", "pdf"));
  // The true result above only says that a response came back; whether CUPS agreed is in the
  // status, where 0 is success.
  EXPECT_EQ(cupsLastError(), 0) << ippErrorString(cupsLastError());
  EXPECT_EQ(cupsGetDeviceUri("kqlife"), "ktvq:/pdf/dev1");
  EXPECT_EQ(server().allowedUsers("kqlife"), "alice");
  // Submits a real job as that user, so the access rule itself is tested and not just its listing.
  EXPECT_TRUE(server().accepts("kqlife", "alice"));
  EXPECT_FALSE(server().accepts("kqlife", "bob"));

  // The request carries nothing but the name list, and that list replaces the old one: alice loses
  // access without being removed by name.
  ASSERT_TRUE(cupsSetAllowedUsers("kqlife", "bob"));
  EXPECT_EQ(server().allowedUsers("kqlife"), "bob");
  EXPECT_TRUE(server().accepts("kqlife", "bob"));
  EXPECT_FALSE(server().accepts("kqlife", "alice"));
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
  // A refusal is still an answer, so it shows in the status and not in the return value.
  EXPECT_NE(cupsLastError(), 0);
}

TEST_F(CupsApiTest, WithoutUserNobodyMayPrint) {
  // Both forms must end up as the same "nobody" entry in the request.
  const char* none[] = {nullptr, ""};
  for (const char* user : none) {
    SCOPED_TRACE(user ? "empty user" : "null user");
    ASSERT_TRUE(cupsAddPrinter("kqnouser", "", server().ppd().c_str(), "d", user, "pdf"));
    // The last name passes through a shell, which turns the two quotes into an empty argument: lp
    // is given an empty user name.
    for (const char* who : {"alice", "root", "anonymous", "\"\""})
      EXPECT_FALSE(server().accepts("kqnouser", who)) << who;
    // Opens the queue and closes it again, which shows that an empty user also replaces an
    // existing list.
    ASSERT_TRUE(cupsSetAllowedUsers("kqnouser", "alice"));
    EXPECT_TRUE(server().accepts("kqnouser", "alice"));
    ASSERT_TRUE(cupsSetAllowedUsers("kqnouser", user));
    EXPECT_FALSE(server().accepts("kqnouser", "alice"));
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
  // The mapping works on bytes, not characters: the two UTF-8 bytes of the accented letter become
  // two underscores. A failure prints the expected queue, because the name may be null.
  for (const auto& c : cases) EXPECT_EQ(cupsQueueName(c.name), c.queue) << c.queue;
}

TEST_F(CupsApiTest, UnsafeNameMakesOnlyTheSafeQueue) {
  // Without the mend "?" would end the resource and "%2F" name another path.
  const char* name = "kq odd?x=1%2F#/y";
  // Space, "?", "=", "%", "#" and "/" each become one underscore, which gives kq_odd_x_1_2F__y.
  ASSERT_TRUE(cupsAddPrinter(name, "", server().ppd().c_str(), "d", "alice", "pdf"));
  EXPECT_EQ(cupsGetDeviceUri("kq_odd_x_1_2F__y"), "ktvq:/pdf/d");
  // The raw name finds the queue too, since each request maps it again.
  EXPECT_EQ(cupsGetDeviceUri(name), "ktvq:/pdf/d");
  EXPECT_EQ(cupsGetDeviceUri("kq"), std::nullopt);
  // Looked up as "kq_odd", a queue that must not exist.
  EXPECT_EQ(cupsGetDeviceUri("kq odd"), std::nullopt);
  ASSERT_TRUE(cupsDeletePrinter(name));
  EXPECT_EQ(cupsGetDeviceUri("kq_odd_x_1_2F__y"), std::nullopt);
}

TEST_F(CupsApiTest, PrintFileReachesTheBackend) {
  const char* me = getenv("USER");
  // The queue has to allow the user who prints; root is the fallback because the daemon runs only
  // for root.
  std::string user = me && *me ? me : "root";
  ASSERT_TRUE(cupsAddPrinter("kqprint", "", server().ppd().c_str(), "d", user.c_str(), "pdf"));
  {
    CupsDests dests;
    ASSERT_NE(dests.find("kqprint"), nullptr);
    CupsPpd ppd("kqprint");
    // Both sizes come from the test PPD: Letter is 612 points wide, A4 842 long.
    EXPECT_EQ(ppd.pageWidth("Letter"), 612);
    EXPECT_EQ(ppd.pageLength("A4"), 842);
  }
  std::string doc = server().ppd();
  // The raw type makes CUPS skip its filters, so the backend's copy can be compared with the
  // document byte by byte.
  printFile("kqprint", doc.c_str(), "test job", "application/vnd.cups-raw", false);
  // Once the queue is empty the job has been through the backend.
  while (run(server().tool("lpstat") + " -o kqprint").find("kqprint-") != std::string::npos)
    usleep(20000);
  std::string want = readFile(doc);
  bool found = false;
  // printFile returns no job number and jobs of other tests count as well, so the outputs of jobs
  // 1 to 63 are searched.
  for (int job = 1; job < 64 && !found; job++)
    found = access(server().out(job).c_str(), F_OK) == 0 && readFile(server().out(job)) == want;
  EXPECT_TRUE(found);

  // A job CUPS refuses is a failure, not a job.
  ASSERT_TRUE(cupsSetAllowedUsers("kqprint", ""));
  try {
    printFile("kqprint", doc.c_str(), "t", "application/vnd.cups-raw", true);
    ADD_FAILURE() << "no exception";
  } catch (const cups::PrintFailed& e) {
    // rfind from position 0 tests for a prefix; the rest is CUPS's own wording, which may vary.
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
    // An unknown queue is found before anything is sent, so the whole text is fixed.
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
    // One past the last entry gives null, not a pointer behind the list.
    EXPECT_EQ(dests.at(dests.count()), nullptr);
    // Upper case on purpose: the match ignores case while the entry keeps its own spelling.
    dests.setDefault("KQDESTB");
    for (int i = 0; i < dests.count(); i++)
      EXPECT_EQ(dests.at(i)->isDefault != 0, std::string(dests.at(i)->name) == "kqdestb")
          << dests.at(i)->name;
    EXPECT_EQ(dests.defaultName(), "kqdestb");
    // Moving the mark must also clear the old one. Without save() this changes only the list in
    // memory.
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
