// Printing end to end: a private cupsd whose "ktvq" backend is the built
// backend program, the server running as a test account on a private Xvfb
// (so that account is the desktop user), and reference viewer programs that
// share printers and take the finished jobs back. Every process is stopped
// by its pid.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/sysauth/unix/TestAccounts_test.h"
#include "libs/print/CupsServer_test.h"
#include "libs/print/DeviceUri.h"
#include "libs/print/PpdWriter.h"
#include "libs/qorSvr/ServeTestSupport_test.h"

namespace qorSvr::serveprint {
namespace {

using sysauth::test::run;

// A small PDF whose page stream is random bytes, so that no two are alike.
std::string pdfDocument(size_t streamBytes) {
  std::mt19937_64 gen(std::random_device{}());
  std::string stream(streamBytes, '\0');
  for (char& c : stream) c = char(gen());
  return "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
         "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
         "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >> "
         "endobj\n4 0 obj << /Length " +
         std::to_string(streamBytes) + " >>\nstream\n" + stream +
         "\nendstream\nendobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
}

std::string generatedPpd() {
  rdr::MemOutStream out;
  print::writePpd("PDF", 9, &out);
  return std::string(reinterpret_cast<const char*>(out.data()), size_t(out.length()));
}

// The names in a folder, sorted.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class ServePrintingTest : public ::testing::Test {
 protected:
  ServePrintingTest() {
    std::string base = "kqpr" + std::to_string(getpid());
    user_ = base + "u";
    other_ = base + "o";
    if (geteuid() != 0) return;
    sysauth::test::removeStaleTestAccounts("kqpr");
    ready_ = run("useradd -M -N -s /usr/sbin/nologin " + user_) &&
             run("useradd -M -N -s /usr/sbin/nologin " + other_);
    if (struct passwd* pw = ready_ ? getpwnam(user_.c_str()) : nullptr) uid_ = pw->pw_uid;
    if (struct passwd* pw = ready_ ? getpwnam(other_.c_str()) : nullptr) otherUid_ = pw->pw_uid;
    ready_ = ready_ && uid_ != 0 && otherUid_ != 0;
    // The backend's spool: root's, open to others for reading only.
    chmod(spool_.path().c_str(), 0755);
#ifdef KTVQ_BACKEND_PATH
    cups_ = std::make_unique<print::test::CupsServer>(print::test::CupsServer::Options{
        KTVQ_BACKEND_PATH, {{print::kPrintSpoolEnv, spool_.path()}}});
#endif
  }
  ~ServePrintingTest() override {
    if (geteuid() != 0) return;
    for (RunProgram* p : {&viewerA_, &viewerB_, &server_}) {
      p->signal(SIGTERM);
      p->wait(60);
    }
    cups_.reset();
    run("userdel -f " + user_);
    run("userdel -f " + other_);
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "test accounts and cupsd need root";
#ifndef KTVQ_BACKEND_PATH
    GTEST_SKIP() << "the backend program ktvq is not built";
#endif
    ASSERT_TRUE(ready_) << "test accounts not made";
    if (!cups_->running()) GTEST_SKIP() << cups_->why();
    if (x_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  }

  // The server as the desktop account on the private cupsd (or on the
  // scheduler `cupsServer` names), once its agent is there; `backend` in
  // place of the backend program.
  bool startServer(RunProgram& server, const std::string& backend = "",
                   const std::string& cupsServer = "") {
    port_ = freePort();
    server.asUser = uid_;
    // The CUPS client library that the server loads keeps per-thread state
    // that it never frees; the server's own leaks are still reported.
    std::string suppressions = server.dir() + "/lsan-suppressions";
    std::ofstream(suppressions) << "leak:libcups.so\n";
    server.env = {{"DISPLAY", x_.name()},
                  {"CUPS_SERVER", cupsServer.empty() ? cups_->server() : cupsServer},
                  {"LSAN_OPTIONS", "suppressions=" + suppressions}};
    server.start(serverProgram(),
                 {"-virtual", "RfbPort=" + std::to_string(port_), "localhost=1", "Log=*:stderr:30",
                  "SecurityTypes=None",
                  "_CupsBackendPath=" + (backend.empty() ? cups_->backendPath() : backend),
                  "_PrintSpoolDir=" + spool_.path()});
    return server.waitForStderr("agent connected");
  }
  // A viewer sharing one printer and fetching its jobs into a folder of
  // its own.
  std::string startViewer(RunProgram& viewer, const std::string& printer) {
    std::string dir = viewer.dir() + "/jobs";
    mkdir(dir.c_str(), 0755);
    viewer.start(REFVIEWER_PATH, {"-printer", printer, "-printdir", dir, "-timeout", "900000",
                                  "127.0.0.1:" + std::to_string(port_)});
    return dir;
  }
  // The cupsd's queues that print through the backend: name -> device URI.
  std::map<std::string, std::string> queues() const {
    std::map<std::string, std::string> out;
    std::string text = print::test::run(cups_->tool("lpstat") + " -v");
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      std::string line = text.substr(at, nl == std::string::npos ? nl : nl - at);
      at = nl == std::string::npos ? text.size() : nl + 1;
      const std::string head = "device for ";
      size_t colon = line.find(": ");
      if (line.rfind(head, 0) != 0 || colon == std::string::npos) continue;
      std::string uri = line.substr(colon + 2);
      if (uri.rfind("ktvq:/", 0) == 0) out[line.substr(head.size(), colon - head.size())] = uri;
    }
    return out;
  }
  // Until a queue not among `known` is there; its name ("" after the limit).
  std::string waitForNewQueue(const std::map<std::string, std::string>& known = {}) {
    for (auto end = Clock::now() + std::chrono::seconds(240); Clock::now() < end; sleepMs(200))
      for (const auto& [name, uri] : queues())
        if (!known.count(name)) return name;
    return {};
  }
  bool waitForQueueGone(const std::string& queue) {
    for (auto end = Clock::now() + std::chrono::seconds(240); Clock::now() < end; sleepMs(200))
      if (!queues().count(queue)) return true;
    return false;
  }
  // `lp` of the document to the queue as that account; its exit code, and
  // its output in *out. Raw, so that no filter rewrites the document: the
  // viewer must get back the very bytes that were printed.
  int lp(uid_t as, const std::string& queue, const std::string& document, std::string* out) {
    RunProgram p;
    std::string path = p.dir() + "/document.pdf";
    std::ofstream(path, std::ios::binary) << document;
    chmod(path.c_str(), 0644);
    p.asUser = as;
    p.start("/usr/bin/lp", {"-h", cups_->server(), "-d", queue, "-o", "raw", path});
    int code = p.wait(120);
    *out = p.out() + p.err();
    return code;
  }
  // Until the viewer has announced job n.
  bool waitForJob(const RunProgram& viewer, int n) {
    std::string line = "print job " + std::to_string(n) + ":";
    for (auto end = Clock::now() + std::chrono::seconds(240); Clock::now() < end; sleepMs(100))
      if (viewer.out().find(line) != std::string::npos) return true;
    return false;
  }
  // The files of job n in the viewer's folder: the document (the file that
  // begins as a PDF does) and the job description.
  struct Job {
    std::string document, description;
    size_t files = 0;
  };
  static Job job(const std::string& dir, int n) {
    Job j;
    std::string folder = dir + "/" + std::to_string(n);
    for (const std::string& name : entries(folder)) {
      std::string content = readFile(folder + "/" + name);
      (content.rfind("%PDF", 0) == 0 ? j.document : j.description) = content;
      j.files++;
    }
    return j;
  }
  // Until the spool holds none of the desktop user's job files; what is
  // left after the limit.
  std::string spoolLeft() {
    std::string spool = print::spoolDirFor(spool_.path(), uid_);
    for (auto end = Clock::now() + std::chrono::seconds(60);
         Clock::now() < end && !entries(spool).empty();)
      sleepMs(100);
    std::string names;
    for (const std::string& n : entries(spool)) names += " " + n;
    return names;
  }
  std::string err() const {
    return server_.err();
  }

  Xvfb x_;
  plat::FileTestDir spool_;
  std::unique_ptr<print::test::CupsServer> cups_;
  RunProgram server_, viewerA_, viewerB_;
  std::string user_, other_;
  uid_t uid_ = 0, otherUid_ = 0;
  int port_ = 0;
  bool ready_ = false;
};

TEST_F(ServePrintingTest, AViewersPrinterIsAQueueForTheDesktopUserWhoseJobsComeBackWhole) {
  ASSERT_TRUE(startServer(server_)) << err();
  std::string dirA = startViewer(viewerA_, "Office Laser");
  std::string queueA = waitForNewQueue();
  ASSERT_FALSE(queueA.empty()) << viewerA_.out() << viewerA_.err() << err();
  EXPECT_EQ(queueA, "Office_Laser");
  std::string uri = queues()[queueA];
  EXPECT_EQ(uri.rfind("ktvq:/PDF/" + std::to_string(uid_) + "@", 0), 0u) << uri;
  EXPECT_EQ(readFile(cups_->dir() + "/ppd/" + queueA + ".ppd"), generatedPpd());

  // Another account may not print to it; the desktop user's job arrives as
  // printed, with the printer's own section appended to its description.
  std::string out;
  EXPECT_NE(lp(otherUid_, queueA, pdfDocument(1000), &out), 0) << out;
  const std::string first = pdfDocument(300000);
  ASSERT_EQ(lp(uid_, queueA, first, &out), 0) << out;
  ASSERT_TRUE(waitForJob(viewerA_, 1)) << viewerA_.out() << err();
  Job j = job(dirA, 1);
  EXPECT_EQ(j.files, 2u);
  EXPECT_TRUE(j.document == first) << j.document.size() << " bytes";
  EXPECT_NE(j.description.find("DeviceName=" + queueA + "\n"), std::string::npos) << j.description;
  EXPECT_NE(j.description.find("[TVQPrinterInfo]\nRealPrinterName=Office Laser\n"),
            std::string::npos)
      << j.description;
  EXPECT_EQ(entries(dirA), (std::vector<std::string>{"1"})) << "the refused job never came";

  // Two jobs in a row, queued before the first has come back.
  const std::string second = pdfDocument(5000), third = pdfDocument(2u << 20);
  ASSERT_EQ(lp(uid_, queueA, second, &out), 0) << out;
  ASSERT_EQ(lp(uid_, queueA, third, &out), 0) << out;
  ASSERT_TRUE(waitForJob(viewerA_, 3)) << viewerA_.out() << err();
  EXPECT_TRUE(job(dirA, 2).document == second);
  EXPECT_TRUE(job(dirA, 3).document == third);

  // A second viewer at the same time gets a queue of its own, and only its
  // own jobs.
  std::string dirB = startViewer(viewerB_, "Label");
  std::string queueB = waitForNewQueue({{queueA, uri}});
  ASSERT_FALSE(queueB.empty()) << viewerB_.out() << viewerB_.err() << err();
  EXPECT_EQ(queueB, "Label");
  EXPECT_NE(queues()[queueB], uri) << "one backend socket for two queues";
  const std::string forB = pdfDocument(4000), forA = pdfDocument(6000);
  ASSERT_EQ(lp(uid_, queueB, forB, &out), 0) << out;
  ASSERT_EQ(lp(uid_, queueA, forA, &out), 0) << out;
  ASSERT_TRUE(waitForJob(viewerB_, 1)) << viewerB_.out() << err();
  ASSERT_TRUE(waitForJob(viewerA_, 4)) << viewerA_.out() << err();
  EXPECT_TRUE(job(dirB, 1).document == forB);
  EXPECT_TRUE(job(dirA, 4).document == forA);
  EXPECT_EQ(entries(dirB), (std::vector<std::string>{"1"}));

  // A viewer that leaves takes its queue with it; the other one's stays.
  viewerA_.signal(SIGTERM);
  viewerA_.wait(60);
  EXPECT_TRUE(waitForQueueGone(queueA)) << err();
  EXPECT_TRUE(queues().count(queueB));
  // And it still prints; then it goes with its own viewer.
  const std::string late = pdfDocument(3000);
  ASSERT_EQ(lp(uid_, queueB, late, &out), 0) << out;
  ASSERT_TRUE(waitForJob(viewerB_, 2)) << viewerB_.out() << err();
  EXPECT_TRUE(job(dirB, 2).document == late);
  viewerB_.signal(SIGTERM);
  viewerB_.wait(60);
  EXPECT_TRUE(waitForQueueGone(queueB)) << err();
  server_.signal(SIGTERM);
  EXPECT_EQ(server_.wait(60), 0) << err();
}

// The printed document is the server's to delete once the viewer has it:
// the last job as much as the ones before it.
TEST_F(ServePrintingTest, AJobsFilesLeaveTheSpoolOnceTheViewerHasThem) {
  ASSERT_TRUE(startServer(server_)) << err();
  startViewer(viewerA_, "Office Laser");
  std::string queue = waitForNewQueue();
  ASSERT_FALSE(queue.empty()) << viewerA_.out() << viewerA_.err() << err();
  std::string out;
  for (int n : {1, 2}) {
    ASSERT_EQ(lp(uid_, queue, pdfDocument(3000), &out), 0) << out;
    ASSERT_TRUE(waitForJob(viewerA_, n)) << viewerA_.out() << err();
    EXPECT_EQ(spoolLeft(), "") << "after job " << n << "\n" << viewerA_.out();
  }
}

TEST_F(ServePrintingTest, AQueueLeftByAKilledServerGoesWhenTheServerStartsAgain) {
  ASSERT_TRUE(startServer(server_)) << err();
  startViewer(viewerA_, "Office Laser");
  std::string queue = waitForNewQueue();
  ASSERT_FALSE(queue.empty()) << viewerA_.out() << viewerA_.err() << err();
  server_.signal(SIGKILL);
  server_.wait(60);
  viewerA_.wait(60);
  // Nobody removed it.
  EXPECT_TRUE(queues().count(queue));
  RunProgram again;
  ASSERT_TRUE(startServer(again)) << again.err();
  EXPECT_TRUE(waitForQueueGone(queue)) << again.err();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(60), 0) << again.err();
}

// With the backend there but no scheduler answering, a shared printer is
// refused at once with the reason, and the server says so once.
TEST_F(ServePrintingTest, WithoutASchedulerASharedPrinterIsRefusedAtOnce) {
  ASSERT_TRUE(startServer(server_, "", "127.0.0.1:" + std::to_string(freePort()))) << err();
  std::string dir = viewerA_.dir() + "/jobs";
  viewerA_.start(REFVIEWER_PATH, {"-printer", "Office Laser", "-printdir", dir, "-printjobs", "1",
                                  "-timeout", "900000", "127.0.0.1:" + std::to_string(port_)});
  EXPECT_EQ(viewerA_.wait(120), 3) << viewerA_.out() << viewerA_.err() << err();
  EXPECT_NE(
      viewerA_.out().find("FileError: Failed to add printer: server-error-service-unavailable"),
      std::string::npos)
      << viewerA_.out();
  std::string log = err();
  size_t said = 0;
  const std::string line = "SPrintConnMgr: Failed to add printer";
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) said++;
  EXPECT_EQ(said, 1u) << log;
  server_.signal(SIGTERM);
  EXPECT_EQ(server_.wait(60), 0) << err();
}

// Without its backend program printing alone is off, said once; viewers
// still get their desktop, printers shared or not, and the server serves on.
TEST_F(ServePrintingTest, WithoutTheBackendProgramOnlyPrintingIsOff) {
  ASSERT_TRUE(startServer(server_, spool_.path() + "/no-such-backend")) << err();
  std::string dir = startViewer(viewerA_, "Office Laser");
  for (int n = 0; n < 2; n++) {
    RunProgram plain;
    plain.start(REFVIEWER_PATH, {"-updates", "1", "127.0.0.1:" + std::to_string(port_)});
    EXPECT_EQ(plain.wait(120), 0) << plain.err() << err();
    EXPECT_NE(plain.out().find("desktop \""), std::string::npos) << plain.out();
  }
  EXPECT_TRUE(queues().empty());
  // The sharing viewer is still there, never closed.
  EXPECT_EQ(viewerA_.err().find("closed by server"), std::string::npos) << viewerA_.err();
  viewerA_.signal(SIGTERM);
  viewerA_.wait(60);
  server_.signal(SIGTERM);
  EXPECT_EQ(server_.wait(60), 0) << err();
  std::string log = err();
  size_t lines = 0;
  for (size_t at = log.find("Printing disabled"); at != std::string::npos;
       at = log.find("Printing disabled", at + 1))
    lines++;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("backend program ktvqprintbackend is not installed as " + spool_.path() +
                     "/no-such-backend"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace qorSvr::serveprint
