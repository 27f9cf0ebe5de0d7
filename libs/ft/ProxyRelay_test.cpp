// The relay between viewers and the file-transfer window, over real
// loopback TCP connections: the server's window extension and a viewer
// extension share one ft::proxy::ConnectionManager; the window program and
// each viewer are test extensions on the far ends of framed connections.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/TcpIo.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/InStream.h"
#include "libs/ft/ConnectionManager.h"
#include "libs/ft/DownloadManager.h"
#include "libs/ft/Extension.h"
#include "libs/ft/FileProxyUnixFile.h"
#include "libs/ft/FileStream.h"
#include "libs/ft/ProxyConn.h"
#include "libs/ft/ProxyConnCallback.h"
#include "libs/ft/ProxyConnectionManager.h"
#include "libs/ft/ProxyExtension.h"
#include "libs/ft/ProxyInStream.h"
#include "libs/ft/ShareProxy.h"
#include "libs/ft/UploadManager.h"

namespace ft {
namespace {

// A download into memory; `failAfter` bytes in, the sink fails.
struct MemSink : DownloadManager::Stream {
  uint64_t window() override { return bytesReceived + (1u << 20); }
  void data(const uint8_t* bytes, uint32_t length) override {
    if (failAfter >= 0 && int64_t(got.size() + length) > failAfter)
      throw plat::Exception("Disk full");
    got.append(reinterpret_cast<const char*>(bytes), length);
  }
  void end(const char* message) override {
    ended++;
    endText = message ? message : "";
  }
  std::string got;
  int64_t failAfter = -1;
  int ended = 0;
  std::string endText;
};

// A file whose reading fails after `goodBytes`.
struct FailingInStream : rdr::InStream {
  explicit FailingInStream(int goodBytes) : left(goodBytes) {
    ptr = end = checkpointPtr = buf;
    rewindable = false;
  }
  int pos() override { return 0; }
  bool overrun(int) override {
    if (left <= 0) throw plat::Exception("Source read failed");
    int n = left < int(sizeof buf) ? left : int(sizeof buf);
    std::memset(buf, 'x', size_t(n));
    left -= n;
    ptr = checkpointPtr = buf;
    end = buf + n;
    return true;
  }
  uint8_t buf[4096];
  int left;
};

struct FailingFile : FileProxy {
  FailingFile(const char* n, int size, int good) : good(good) {
    name = plat::String(n);
    this->size = uint64_t(size);
  }
  std::unique_ptr<rdr::InStream> openAt(int64_t, rfb::Connection*, UploadManager*) override {
    return std::make_unique<FailingInStream>(good);
  }
  int good;
};

// The far end of a framed connection: a program with its own extension,
// one upload manager and recording download managers.
class Peer : public Extension, public ConnectionManager, private ProxyConnCallback {
 public:
  Peer() { setConnectionManager(this); }
  ~Peer() override {
    if (conn) conn->closeTransport();
    conn.reset();
    setConnectionManager(nullptr);
  }
  void attach(io::Io* io) { conn.reset(new ProxyConn(this, io, this)); }

  const char* getName() override { return "FileTransfer"; }
  bool isAllowed(rfb::Connection*) override { return true; }
  bool wantCompression(rfb::Connection*) override { return compress; }

  UploadManager* getUploadManager(Extension*, rfb::Connection*) override { return &up; }
  DownloadManager* createDownloadManager(Extension*, rfb::Connection* c) override {
    return new DownloadManager(this, c);
  }
  void releaseManagers(UploadManager*, DownloadManager* down) override { delete down; }

  void processShareCtrl(rfb::Connection* c, uint32_t share, uint8_t code, uint32_t flags) override {
    (code ? withdrawn : advertised).push_back(share);
    Extension::processShareCtrl(c, share, code, flags);
  }
  void processShareEof(rfb::Connection* c, uint32_t share) override {
    Extension::processShareEof(c, share);
    ready.push_back(share);
  }
  void processReqFile(rfb::Connection* c, const char* relName, const FileId& id, uint64_t window,
                      uint64_t start, uint64_t end, uint8_t flags) override {
    requests.push_back(std::string(relName) + " " + std::to_string(id.share) + "," +
                       std::to_string(id.file));
    Extension::processReqFile(c, relName, id, window, start, end, flags);
  }
  void processReleaseShare(rfb::Connection* c, uint32_t share) override {
    released.push_back(share);
    Extension::processReleaseShare(c, share);
  }
  void processFileError(rfb::Connection* c, const FileId& id, const char* message) override {
    errors.push_back(message);
    Extension::processFileError(c, id, message);
  }

  // Offers `files` as one share.
  uint32_t share(std::vector<std::unique_ptr<FileProxy>> files) {
    uint32_t seq = up.newShare(0, 0);
    for (auto& f : files) up.addFile(std::move(f));
    up.shareComplete();
    up.startAdvertising(conn.get());
    scheduleWriteMsg(conn.get());
    return seq;
  }
  void withdraw(uint32_t seq) {
    up.withdrawShare(conn.get(), seq);
    scheduleWriteMsg(conn.get());
  }
  DownloadManager* downloads() { return getDownloadManager(conn.get()); }
  // Downloads entry `name` of the current listing into `sink`.
  void fetch(const char* name, uint32_t fileNumber, MemSink* sink) {
    DownloadManager* down = downloads();
    FileId id{down->getShareId(), fileNumber};
    down->addStream(id, sink);
    down->requestFile(id, name, 0, UINT64_MAX);
    scheduleWriteMsg(conn.get());
  }
  void release(uint32_t share) {
    downloads()->addPendingRelease(share);
    scheduleWriteMsg(conn.get());
  }

  std::unique_ptr<ProxyConn> conn;
  UploadManager up{this};
  bool compress = false;
  bool closed = false;
  std::vector<uint32_t> advertised, withdrawn, ready, released;
  std::vector<std::string> requests, errors;

 private:
  void proxyConnClosed(ProxyConn*) override {
    closed = true;
    conn.reset();
  }
};

// The server's viewer extension: the permission is the test's to give.
class ViewerExtension : public Extension {
 public:
  const char* getName() override { return "FileTransfer"; }
  bool isAllowed(rfb::Connection* c) override { return !denied.count(c); }
  bool wantCompression(rfb::Connection*) override { return true; }
  std::set<rfb::Connection*> denied;
};

// Owns the server ends of the viewer connections.
struct ViewerConns : ProxyConnCallback {
  ~ViewerConns() { closeAll(); }
  void proxyConnClosed(ProxyConn* c) override {
    for (auto& p : conns)
      if (p.get() == c) p.reset();
  }
  void closeAll() {
    for (auto& p : conns)
      if (p) p->closeTransport();
    conns.clear();
  }
  std::vector<std::unique_ptr<ProxyConn>> conns;
};

class ProxyRelayTest : public ::testing::Test {
 protected:
  ProxyRelayTest() {
    window.setConnectionManager(&mgr);
    viewers.setConnectionManager(&mgr);
    int fds[2];
    EXPECT_TRUE(iotest::tcpLoopbackPair(fds));
    window.accept(new io::TcpIo(fds[0], true, false));
    windowPeer.attach(new io::TcpIo(fds[1], true, false));
  }
  ~ProxyRelayTest() override {
    viewerPeers.clear();
    windowPeer.conn.reset();
    viewerConns.closeAll();
    window.closeAll();
  }

  Peer& addViewer(bool allowed) {
    int fds[2];
    EXPECT_TRUE(iotest::tcpLoopbackPair(fds));
    viewerConns.conns.push_back(
        std::make_unique<ProxyConn>(&viewers, new io::TcpIo(fds[0], true, false), &viewerConns));
    if (!allowed) viewers.denied.insert(viewerConns.conns.back().get());
    viewerPeers.push_back(std::make_unique<Peer>());
    viewerPeers.back()->attach(new io::TcpIo(fds[1], true, false));
    return *viewerPeers.back();
  }
  bool run(const std::function<bool()>& done) { return iotest::runUntil(loop, done); }

  // A temporary file of random bytes, removed with the fixture.
  std::string makeFile(const std::string& name, size_t size, std::string* contents) {
    std::string path = dir + "/" + name;
    std::mt19937 rng(7);
    contents->resize(size);
    for (char& c : *contents) c = char(rng());
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(contents->data(), 1, size, f);
    std::fclose(f);
    return path;
  }
  std::unique_ptr<FileProxy> file(const std::string& path, const char* name) {
    return std::make_unique<FileProxyUnixFile>(path.c_str(), name);
  }
  void SetUp() override {
    char tmpl[] = "/tmp/ftrelayXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  io::FdSelectManager loop;
  proxy::ConnectionManager mgr;
  ProxyExtension window;
  ViewerExtension viewers;
  ViewerConns viewerConns;
  Peer windowPeer;
  std::vector<std::unique_ptr<Peer>> viewerPeers;
  std::string dir;
};

TEST_F(ProxyRelayTest, WindowShareReachesEveryViewerWithTheRightUnderOneNumber) {
  Peer& a = addViewer(true);
  Peer& b = addViewer(true);
  Peer& outsider = addViewer(false);
  std::string text;
  std::string path = makeFile("a.txt", 1000, &text);
  std::vector<std::unique_ptr<FileProxy>> files;
  files.push_back(file(path, "a.txt"));
  uint32_t seq = windowPeer.share(std::move(files));
  ASSERT_TRUE(run([&] { return a.ready.size() == 1 && b.ready.size() == 1; }));
  ASSERT_EQ(a.advertised.size(), 1u);
  ASSERT_EQ(b.advertised.size(), 1u);
  EXPECT_EQ(a.advertised[0], b.advertised[0]) << "one republished number";
  EXPECT_NE(a.advertised[0], 0u);
  ASSERT_EQ(a.downloads()->getListing().size(), 1u);
  EXPECT_STREQ(a.downloads()->getListing()[0]->name.c_str(), "a.txt");
  EXPECT_TRUE(outsider.advertised.empty());

  // The window withdraws: both viewers hear it for the republished number.
  uint32_t republished = a.advertised[0];
  windowPeer.withdraw(seq);
  ASSERT_TRUE(run([&] { return a.withdrawn.size() == 1 && b.withdrawn.size() == 1; }));
  EXPECT_EQ(a.withdrawn[0], republished);
  EXPECT_EQ(b.withdrawn[0], republished);
  EXPECT_TRUE(outsider.withdrawn.empty());
}

TEST_F(ProxyRelayTest, OneRequestPerOpenedFileAndReleaseAfterTheLastViewer) {
  Peer& a = addViewer(true);
  Peer& b = addViewer(true);
  std::string one, two;
  std::vector<std::unique_ptr<FileProxy>> files;
  files.push_back(file(makeFile("one", 3000, &one), "one"));
  files.push_back(file(makeFile("two", 5000, &two), "two"));
  uint32_t seq = windowPeer.share(std::move(files));
  ASSERT_TRUE(run([&] { return a.ready.size() == 1 && b.ready.size() == 1; }));

  MemSink s1, s2, s3;
  a.fetch("one", 0, &s1);
  a.fetch("two", 1, &s2);
  b.fetch("one", 0, &s3);
  ASSERT_TRUE(run([&] { return s1.ended && s2.ended && s3.ended; }));
  EXPECT_EQ(s1.got, one);
  EXPECT_EQ(s2.got, two);
  EXPECT_EQ(s3.got, one);
  EXPECT_EQ(s1.endText, "");
  // The window's file numbers count from 0 for the share, one per opened
  // file, in the order the viewers' requests reached the relay.
  std::multiset<std::string> names;
  std::set<std::string> ids;
  for (const std::string& r : windowPeer.requests) {
    names.insert(r.substr(0, r.find(' ')));
    ids.insert(r.substr(r.find(' ') + 1));
  }
  std::string s = std::to_string(seq);
  EXPECT_EQ(names, (std::multiset<std::string>{"one", "one", "two"}));
  EXPECT_EQ(ids, (std::set<std::string>{s + ",0", s + ",1", s + ",2"}));

  uint32_t republished = a.advertised[0];
  a.release(republished);
  ASSERT_TRUE(run([&] { return !a.downloads()->isBusy(); }));
  // One holder left: nothing yet.
  for (int i = 0; i < 5; i++) loop.processEvents(10);
  EXPECT_TRUE(windowPeer.released.empty());
  b.release(republished);
  ASSERT_TRUE(run([&] { return windowPeer.released.size() == 1; }));
  EXPECT_EQ(windowPeer.released[0], seq);
}

TEST_F(ProxyRelayTest, LargeFileArrivesWholeThroughABoundedRing) {
  plat::IntParameter& ring = FileStream::bufferSizeParam();
  int oldRing = ring.getValue();
  ring.setParam(65536, plat::kPriorityPreference);
  Peer& a = addViewer(true);
  a.compress = true;
  std::string big;
  std::vector<std::unique_ptr<FileProxy>> files;
  files.push_back(file(makeFile("big.bin", 5 * 1000 * 1000, &big), "big.bin"));
  windowPeer.share(std::move(files));
  ASSERT_TRUE(run([&] { return a.ready.size() == 1; }));
  proxy::InStream::resetHighWater();
  MemSink sink;
  a.fetch("big.bin", 0, &sink);
  ASSERT_TRUE(run([&] { return sink.ended == 1; }));
  ring.setParam(oldRing, plat::kPriorityPreference);
  EXPECT_EQ(sink.endText, "");
  EXPECT_TRUE(sink.got == big) << sink.got.size() << " of " << big.size() << " bytes";
  EXPECT_GT(proxy::InStream::highWater(), 0);
  EXPECT_LE(proxy::InStream::highWater(), 65536);
}

TEST_F(ProxyRelayTest, FailuresOnEitherSideAreNeverPassedOnAsComplete) {
  Peer& a = addViewer(true);
  std::string text;
  std::vector<std::unique_ptr<FileProxy>> files;
  files.push_back(std::make_unique<FailingFile>("broken", 100000, 20000));
  files.push_back(file(makeFile("fine", 200000, &text), "fine"));
  windowPeer.share(std::move(files));
  ASSERT_TRUE(run([&] { return a.ready.size() == 1; }));

  // The window's source fails mid-file: the viewer gets its text.
  MemSink broken;
  a.fetch("broken", 0, &broken);
  ASSERT_TRUE(run([&] { return broken.ended == 1; }));
  EXPECT_EQ(broken.endText, "Source read failed");
  EXPECT_LT(broken.got.size(), 100000u);
  ASSERT_EQ(a.errors.size(), 1u);
  EXPECT_EQ(a.errors[0], "Source read failed");

  // The viewer's sink fails: the window's transfer stops with FileError.
  MemSink full;
  full.failAfter = 50000;
  a.fetch("fine", 1, &full);
  ASSERT_TRUE(run([&] { return full.ended == 1 && !windowPeer.up.isBusy(windowPeer.conn.get()); }));
  EXPECT_EQ(full.endText, "Disk full");
  ASSERT_EQ(windowPeer.errors.size(), 1u);
  EXPECT_EQ(windowPeer.errors[0], "Disk full");
}

TEST_F(ProxyRelayTest, ShareTargetLimitsTheAdvertisementToOneViewer) {
  Peer& a = addViewer(true);
  Peer& b = addViewer(true);
  io::Io* bIo = viewerConns.conns[1]->getIo();
  mgr.setShareTarget(&window, bIo->peerEndpoint(), bIo->myEndpoint());
  std::string text;
  std::vector<std::unique_ptr<FileProxy>> files;
  files.push_back(file(makeFile("only-b", 10, &text), "only-b"));
  windowPeer.share(std::move(files));
  ASSERT_TRUE(run([&] { return b.ready.size() == 1; }));
  EXPECT_TRUE(a.advertised.empty());

  // Back to everyone.
  mgr.setShareTarget(&window, "", "");
  files.clear();
  files.push_back(file(makeFile("all", 10, &text), "all"));
  windowPeer.share(std::move(files));
  ASSERT_TRUE(run([&] { return a.ready.size() == 1 && b.ready.size() == 2; }));
}

TEST_F(ProxyRelayTest, ViewerShareReachesTheWindowAndSurvivesTheViewerLeaving) {
  Peer& a = addViewer(true);
  std::string text;
  std::vector<std::unique_ptr<FileProxy>> files;
  files.push_back(file(makeFile("up.txt", 4000, &text), "up.txt"));
  a.share(std::move(files));
  ASSERT_TRUE(run([&] { return windowPeer.ready.size() == 1; }));
  MemSink sink;
  windowPeer.fetch("up.txt", 0, &sink);
  ASSERT_TRUE(run([&] { return sink.ended == 1; }));
  EXPECT_EQ(sink.got, text);

  // The viewer goes: its share is withdrawn from the window.
  viewerPeers.clear();
  ASSERT_TRUE(run([&] { return windowPeer.withdrawn.size() == 1; }));
  EXPECT_EQ(windowPeer.withdrawn[0], windowPeer.advertised[0]);
}

}  // namespace
}  // namespace ft
