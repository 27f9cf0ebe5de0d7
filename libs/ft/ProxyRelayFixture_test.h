// The relay rig of the tests and the benchmark: the server's window
// extension and a viewer extension share one ft::proxy::ConnectionManager
// over real loopback TCP connections; the window program and each viewer
// are test extensions on the far ends of framed connections.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/TcpIo.h"
#include "libs/ft/ConnectionManager.h"
#include "libs/ft/DownloadManager.h"
#include "libs/ft/Extension.h"
#include "libs/ft/FileProxy.h"
#include "libs/ft/ProxyConn.h"
#include "libs/ft/ProxyConnCallback.h"
#include "libs/ft/ProxyConnectionManager.h"
#include "libs/ft/ProxyExtension.h"
#include "libs/ft/ProxyUploadManager.h"
#include "libs/ft/UploadManager.h"

namespace ft::test {

// The far end of a framed connection: a program with its own extension,
// one upload manager and recording download managers.
class FarEnd : public Extension, public ConnectionManager, private ProxyConnCallback {
 public:
  // FarEnd is both the extension and its connection manager, so requests for managers come back to
  // the overrides below.
  FarEnd() { setConnectionManager(this); }
  // The connection goes first, while this object is still registered as manager. Members are
  // destroyed in reverse order, so without the explicit reset `up` would be gone before `conn`.
  // `conn` is null when nothing was attached or the connection has already closed.
  ~FarEnd() override {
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
  // `down` came from createDownloadManager and is deleted here; the upload manager is the member
  // `up` and must not be.
  void releaseManagers(UploadManager*, DownloadManager* down) override { delete down; }

  // A code of zero counts as an advertisement, any other as a withdrawal.
  void processShareCtrl(rfb::Connection* c, uint32_t share, uint8_t code, uint32_t flags) override {
    (code ? withdrawn : advertised).push_back(share);
    Extension::processShareCtrl(c, share, code, flags);
  }
  void processShareEof(rfb::Connection* c, uint32_t share) override {
    Extension::processShareEof(c, share);
    // Recorded after the base handler, so a test that waits for `ready` finds the listing already
    // processed.
    ready.push_back(share);
  }
  void processReqFile(rfb::Connection* c, const char* relName, const FileId& id, uint64_t window,
                      uint64_t start, uint64_t end, uint8_t flags) override {
    // The entry reads "name share,file", for example "one 7,0"; the tests split it at the first
    // space.
    requests.push_back(std::string(relName) + " " + std::to_string(id.share) + "," +
                       std::to_string(id.file));
    Extension::processReqFile(c, relName, id, window, start, end, flags);
  }
  void processUpdateByteLimit(rfb::Connection* c, const FileId& id, uint64_t limit) override {
    limits++;
    Extension::processUpdateByteLimit(c, id, limit);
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
    // newShare comes before the files that go into it, and shareComplete before the advertising.
    // The number returned is this end's own, not the one the server republishes.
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
  void fetch(const char* name, uint32_t fileNumber, DownloadManager::Stream* sink) {
    DownloadManager* down = downloads();
    // The share number comes from the listing received last, so a test waits for `ready` before it
    // fetches. The sink is added before the request, so that the file has a receiver when its
    // first data comes.
    FileId id{down->getShareId(), fileNumber};
    down->addStream(id, sink);
    down->requestFile(id, name, 0, UINT64_MAX);
    scheduleWriteMsg(conn.get());
  }
  // `share` is the number this end was told, which for a viewer is the republished one.
  void release(uint32_t share) {
    downloads()->addPendingRelease(share);
    scheduleWriteMsg(conn.get());
  }

  // Null before attach() and again after proxyConnClosed().
  std::unique_ptr<ProxyConn> conn;
  UploadManager up{this};
  bool compress = false;
  bool closed = false;
  int limits = 0;
  std::vector<uint32_t> advertised, withdrawn, ready, released;
  std::vector<std::string> requests, errors;

 private:
  // This destroys the connection that is reporting; `closed` keeps the fact for the tests.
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
  void processFileError(rfb::Connection* c, const FileId& id, const char* message) override {
    // The text is noted before the base handler runs, because destinationFailed looks the transfer
    // up by `id` and needs it to be still there.
    if (isAllowed(c)) proxy::noteDestinationFailure(this, c, id, message);
    Extension::processFileError(c, id, message);
  }
  std::set<rfb::Connection*> denied;
};

// Owns the server ends of the viewer connections.
struct ViewerConns : ProxyConnCallback {
  ~ViewerConns() { closeAll(); }
  void proxyConnClosed(ProxyConn* c) override {
    // The slot is emptied, not erased, so the indexes of the other connections stay valid for
    // tests that use conns[n].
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

// The server's two extensions on one connection manager, the window
// program connected, and viewers added on demand.
class RelayRig {
 public:
  // Both extensions get the shared manager before a connection is accepted. On a failed socket
  // pair the rig stays unconnected with `ok` false, which the fixture's SetUp checks.
  RelayRig() {
    window.setConnectionManager(&mgr);
    viewers.setConnectionManager(&mgr);
    int fds[2] = {-1, -1};
    ok = iotest::tcpLoopbackPair(fds);
    if (!ok) return;
    window.accept(new io::TcpIo(fds[0], true, false));
    windowPeer.attach(new io::TcpIo(fds[1], true, false));
  }
  // Far ends go first, then the server's ends, all while the extensions and the manager still
  // exist.
  ~RelayRig() {
    viewerPeers.clear();
    windowPeer.conn.reset();
    viewerConns.closeAll();
    window.closeAll();
  }

  FarEnd& addViewer(bool allowed) {
    int fds[2] = {-1, -1};
    ok = ok && iotest::tcpLoopbackPair(fds);
    viewerPeers.push_back(std::make_unique<FarEnd>());
    // After a failure the caller still gets a valid FarEnd, but one without a connection.
    if (!ok) return *viewerPeers.back();
    viewerConns.conns.push_back(
        std::make_unique<ProxyConn>(&viewers, new io::TcpIo(fds[0], true, false), &viewerConns));
    // Viewers are allowed by default, so the denial is entered before the loop runs again.
    if (!allowed) viewers.denied.insert(viewerConns.conns.back().get());
    viewerPeers.back()->attach(new io::TcpIo(fds[1], true, false));
    return *viewerPeers.back();
  }
  bool run(const std::function<bool()>& done) { return iotest::runUntil(loop, done); }

  bool ok = true;
  io::FdSelectManager loop;
  // Declared before the two extensions that point to it, so it is destroyed after them.
  proxy::ConnectionManager mgr;
  ProxyExtension window;
  ViewerExtension viewers;
  ViewerConns viewerConns;
  FarEnd windowPeer;
  std::vector<std::unique_ptr<FarEnd>> viewerPeers;
};

}  // namespace ft::test
