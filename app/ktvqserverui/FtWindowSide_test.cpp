// The window's file-transfer side in one process against a test peer that
// plays the server: an ft::Extension of the test on an ft::ProxyConn over a
// real loopback TCP connection to the window's endpoint.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/ktvqserverui/FtWindowSide.h"
#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/io/TcpIo.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "libs/ft/ConnectionManager.h"
#include "libs/ft/DownloadManager.h"
#include "libs/ft/Extension.h"
#include "libs/ft/FileProxyUnixFile.h"
#include "libs/ft/ProxyConn.h"
#include "libs/ft/ProxyConnCallback.h"
#include "libs/ft/UploadManager.h"

namespace ui {
namespace {

// What the window shows.
struct Rows : FtWindowSide::Callback {
  // transferEnded() brings only the id, so the name is kept here to key the result by.
  void transferAdded(unsigned id, const std::string& name, uint64_t) override { names[id] = name; }
  void transferProgress(unsigned, uint64_t) override {}
  void transferEnded(unsigned id, const std::string& error) override { ended[names[id]] = error; }
  // A count, not a flag, so that a test can wait for one more closing than before.
  void serverConnectionChanged(bool connected) override {
    if (!connected) closed++;
  }
  std::map<unsigned, std::string> names;
  // By name: "" when complete, else why not.
  std::map<std::string, std::string> ended;
  int closed = 0;
};

// The test's server: shares files to the window.
class Peer : public ft::ConnectionManager, public ft::ProxyConnCallback {
 public:
  class Ext : public ft::Extension {
   public:
    const char* getName() override { return "FileTransfer"; }
    bool isAllowed(rfb::Connection*) override { return true; }
    bool wantCompression(rfb::Connection*) override { return false; }
    // Recorded before the base class acts, so that tests can check that a share is released once
    // and not once per file.
    void processReleaseShare(rfb::Connection* c, uint32_t share) override {
      released.push_back(share);
      ft::Extension::processReleaseShare(c, share);
    }
    std::vector<uint32_t> released;
  };

  Peer() { ext.setConnectionManager(this); }
  // The connection is taken down while the manager is still set, because its end calls
  // releaseManagers() here.
  ~Peer() override {
    if (conn) conn->closeTransport();
    conn.reset();
    ext.setConnectionManager(nullptr);
  }

  ft::UploadManager* getUploadManager(ft::Extension* e, rfb::Connection*) override {
    if (!upload) upload.reset(new ft::UploadManager(e));
    return upload.get();
  }
  ft::DownloadManager* createDownloadManager(ft::Extension* e, rfb::Connection* c) override {
    return new Downloads(this, e, c);
  }
  // The upload manager is left alone, unlike in the window, and so serves the next connection as
  // well.
  void releaseManagers(ft::UploadManager*, ft::DownloadManager* down) override { delete down; }
  void proxyConnClosed(ft::ProxyConn* c) override {
    if (c == conn.get()) conn.reset();
    closed = true;
  }

  // connectTo() has already written the 8 bytes on fd, so what this connection writes follows
  // directly after them.
  void attach(int fd) { conn.reset(new ft::ProxyConn(&ext, new io::TcpIo(fd, true, false), this)); }

  // (local path, name in the share), in listing order.
  void share(const std::vector<std::pair<std::string, std::string>>& files) {
    ft::UploadManager* up = ext.getUploadManager(conn.get());
    up->newShare(0, 0);
    for (const auto& [path, name] : files)
      up->addFile(std::make_unique<ft::FileProxyUnixFile>(path.c_str(), name.c_str()));
    up->shareComplete();
    up->startAdvertising(conn.get());
    ext.scheduleWriteMsg(conn.get());
  }

  // Fetches every file of the window's share into memory.
  struct Sink : ft::DownloadManager::Stream {
    // A fixed limit: a small one keeps a large file from finishing before a test has acted on it.
    uint64_t window() override { return limit; }
    void data(const uint8_t* bytes, uint32_t length) override {
      got.append(reinterpret_cast<const char*>(bytes), length);
    }
    uint64_t limit = UINT64_MAX / 2;
    void end(const char* message) override {
      ended = true;
      error = message;
    }
    std::string got;
    std::string error;
    bool ended = false;
  };
  class Downloads : public ft::DownloadManager {
   public:
    Downloads(Peer* peer, ft::Extension* e, rfb::Connection* c)
        : ft::DownloadManager(e, c), peer_(peer) {}
    // Numbers the files as the window does, passing over folders, so both ends mean the same file
    // by an id.
    void shareReady(uint32_t share) override {
      ft::DownloadManager::shareReady(share);
      uint32_t n = 0;
      for (const auto& entry : getListing()) {
        if (entry->flags & ft::FileMetadata::kDirectory) continue;
        // A reference into a std::map stays valid while further sinks are added, so the manager
        // can keep the pointer.
        Sink& s = peer_->sinks[entry->name.c_str()];
        s.limit = peer_->sinkWindow;
        ft::FileId id{share, n++};
        addStream(id, &s);
        requestFile(id, entry->name.c_str(), 0, UINT64_MAX);
      }
      getExtension()->scheduleWriteMsg(getConnection());
    }

   private:
    Peer* peer_;
  };

  Ext ext;
  uint64_t sinkWindow = UINT64_MAX / 2;
  // Declared before conn, so the sinks outlive the connection whose download manager points to
  // them.
  std::map<std::string, Sink> sinks;
  std::unique_ptr<ft::UploadManager> upload;
  std::unique_ptr<ft::ProxyConn> conn;
  bool closed = false;
};

// The test's end of the channel "Ui".
struct UiPeer : io::MsgIpc::Callback, io::MsgIpc::Reader {
  void ipcClosed(io::MsgIpc*) override {}
  // Registered for two names, so whatever is not "ftShareTarget" is "ftEndpoint". The strings are
  // read in separate statements, which fixes their order: peer first, then local.
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    if (!std::strcmp(name, "ftShareTarget")) {
      std::string peer = in.readString8(true).c_str();
      target = peer + "|" + in.readString8(true).c_str();
      return true;
    }
    endpoint = in.readString8(true).c_str();
    const uint8_t* k = in.readBytes(key.data(), 8);
    std::copy(k, k + 8, key.begin());
    // Counted after the endpoint and value are stored, so a test that sees the count rise can use
    // both.
    announcements++;
    return true;
  }
  std::string endpoint;
  std::array<uint8_t, 8> key{};
  int announcements = 0;
  std::string target;
};

// Returns the descriptor, or -1 when connecting or writing fails. It can block in the loop's own
// thread because the kernel completes the connection from the listen queue before ioAccept() has
// run.
int connectTo(const std::string& endpoint, const uint8_t* key) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(std::stoi(endpoint.substr(endpoint.rfind("::") + 2))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || write(fd, key, 8) != 8) {
    close(fd);
    return -1;
  }
  return fd;
}

// The same seed gives the same bytes, so a failure can be repeated.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat() counts a dangling link as existing too, so a link left behind is noticed.
  return lstat(path.c_str(), &st) == 0;
}

class FtWindowSideTest : public ::testing::Test {
 protected:
  // The two MsgIpc objects are joined by a socket pair: the window's end writes and the server's
  // end reads. The readers are registered before the first announcement so that it is delivered to
  // ui_.
  void SetUp() override {
    ASSERT_TRUE(src_.ok() && dest_.ok());
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    window_.ioAccept(new io::FdIo(sv[0], true, false));
    server_.ioAccept(new io::FdIo(sv[1], true, false));
    server_.addReader("ftEndpoint", &ui_);
    server_.addReader("ftShareTarget", &ui_);
    side_.setFolder(dest_.path());
    announceAndWait();
  }
  void TearDown() override { server_.removeReader(&ui_); }

  void announceAndWait() {
    // Taken before announcing, so an earlier announcement cannot satisfy the wait.
    int n = ui_.announcements;
    side_.announce(window_);
    ASSERT_TRUE(pumpUntil([&] { return ui_.announcements > n; }));
  }

  // Runs the loop until `done`; false when it never came.
  bool pumpUntil(const std::function<bool()>& done) {
    // At most 3000 passes. The condition is tested before each one and once more at the end, so
    // one met in the last pass still counts.
    for (int i = 0; i < 3000 && !done(); i++) loop_.processEvents(20);
    return done();
  }

  // The test's server, admitted with the announced value.
  void connectPeer() {
    int fd = connectTo(ui_.endpoint, ui_.key.data());
    ASSERT_GE(fd, 0);
    // Attached before the window has admitted the connection, so messages may reach it together
    // with the 8 bytes; the window has to pick them up from the buffer.
    peer_.attach(fd);
    ASSERT_TRUE(pumpUntil([&] { return side_.connected(); }));
  }

  // Shares and waits until the window has ended `count` files.
  void receive(const std::vector<std::pair<std::string, std::string>>& files, size_t count) {
    peer_.share(files);
    ASSERT_TRUE(pumpUntil([&] { return rows_.ended.size() >= count; }))
        << rows_.ended.size() << " of " << count;
  }

  // Members are destroyed from the bottom up: the peer first, then the channels, then side_ while
  // rows_, its callback, still exists, and the loop last.
  io::FdSelectManager loop_;
  plat::FileTestDir src_;
  plat::FileTestDir dest_;
  Rows rows_;
  FtWindowSide side_{&rows_};
  UiPeer ui_;
  io::MsgIpc window_{&ui_, "Ui", false};
  io::MsgIpc server_{&ui_, "Ui", false};
  Peer peer_;
};

TEST_F(FtWindowSideTest, FolderTreeArrivesByteIdentical) {
  connectPeer();
  ASSERT_EQ(mkdir((src_ / "tree").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src_ / "tree/sub").c_str(), 0750), 0);
  ASSERT_EQ(mkdir((src_ / "tree/empty").c_str(), 0755), 0);
  // Larger than the sink's ring, so that the window is renewed.
  std::map<std::string, std::string> content{{"tree/big.bin", randomBytes(700000, 1)},
                                             {"tree/sub/note.txt", "a note\n"},
                                             {"tree/zero", ""},
                                             {"top.txt", "top level\n"}};
  for (const auto& [name, data] : content) src_.write(name, data);
  std::vector<std::pair<std::string, std::string>> files;
  // Each folder stands before what it contains, the order collect() produces. Of the seven entries
  // four are files, hence the wait for content.size() rows.
  for (const char* n : {"tree", "tree/big.bin", "tree/empty", "tree/sub", "tree/sub/note.txt",
                        "tree/zero", "top.txt"})
    files.emplace_back(src_ / n, n);
  receive(files, content.size());
  for (const auto& [name, data] : content) {
    EXPECT_EQ(rows_.ended[name], "") << name;
    EXPECT_EQ(plat::FileTestDir::read(dest_ / name), data) << name;
  }
  struct stat st;
  ASSERT_EQ(stat((dest_ / "tree/empty").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(stat((dest_ / "tree/sub").c_str(), &st), 0);
  // 0750 differs from the other folders' 0755, which shows that the mode comes from the entry sent
  // and is not a constant.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Released once, after the last file.
  EXPECT_TRUE(pumpUntil([&] { return peer_.ext.released.size() == 1; }));
}

TEST_F(FtWindowSideTest, PlantedLinksAreNotFollowed) {
  connectPeer();
  plat::FileTestDir outside;
  ASSERT_TRUE(outside.ok());
  // A folder link and a file link planted in the destination.
  ASSERT_EQ(symlink(outside.path().c_str(), (dest_ / "tree").c_str()), 0);
  ASSERT_EQ(symlink((outside / "victim").c_str(), (dest_ / "victim").c_str()), 0);
  src_.write("payload", "payload\n");
  src_.write("fine", "fine\n");
  receive(
      {{src_ / "payload", "tree/payload"}, {src_ / "payload", "victim"}, {src_ / "fine", "fine"}},
      3);
  // The reason may be any text, but it must not be empty, which would mean complete.
  EXPECT_NE(rows_.ended["tree/payload"], "");
  EXPECT_NE(rows_.ended["victim"], "");
  // A refused file does not stop those after it in the same share.
  EXPECT_EQ(rows_.ended["fine"], "");
  EXPECT_FALSE(exists(outside / "payload"));
  EXPECT_FALSE(exists(outside / "victim"));
  EXPECT_EQ(plat::FileTestDir::read(dest_ / "fine"), "fine\n");
}

TEST_F(FtWindowSideTest, NamesThatLeaveTheFolderAreRefused) {
  plat::FileTestDir outside;
  ASSERT_TRUE(outside.ok());
  src_.write("payload", "payload\n");
  // Climbs out of the destination and into its neighbour: for an outside folder "/tmp/x" the name
  // is "../x/payload". The loop adds a name that climbs from the middle and an absolute one.
  std::string escape = "../" + outside.path().substr(outside.path().rfind('/') + 1) + "/payload";
  for (const std::string& name : {escape, std::string("a/../../payload"), outside / "payload"}) {
    SCOPED_TRACE(name);
    // Each refused listing costs the connection, and its value is used up, so every round needs a
    // new announcement as well as a new peer.
    if (!side_.connected()) {
      announceAndWait();
      connectPeer();
    }
    // Earlier rounds have closed connections too, so the wait is for a rise above this count.
    int closed = rows_.closed;
    peer_.share({{src_ / "payload", name}});
    // The listing itself is refused: the window drops that server connection.
    ASSERT_TRUE(pumpUntil([&] { return rows_.closed > closed && peer_.closed; }));
    peer_.closed = false;
    EXPECT_FALSE(exists(outside / "payload"));
    EXPECT_FALSE(exists(dest_.path() + "/../payload"));
    // No row at all: the share is rejected before fetchAll() could add one.
    EXPECT_TRUE(rows_.ended.empty());
  }
}

TEST_F(FtWindowSideTest, OnlyTheAnnouncedValueIsAdmittedAndOnlyOnce) {
  std::array<uint8_t, 8> wrong = ui_.key;
  // Flips a single bit, so the other seven bytes still match.
  wrong[0] ^= 0x80;
  int bad = connectTo(ui_.endpoint, wrong.data());
  ASSERT_GE(bad, 0);
  pollfd p{bad, POLLIN, 0};
  // poll() with no wait leaves the blocking to the loop, which has to run for the window to close
  // its end. The read of 0 then shows an orderly end and not data.
  ASSERT_TRUE(pumpUntil([&] { return poll(&p, 1, 0) == 1; }));
  char c;
  EXPECT_EQ(read(bad, &c, 1), 0);
  close(bad);
  EXPECT_FALSE(side_.connected());

  // The same announcement still works, so the wrong value did not use it up.
  connectPeer();
  // The same value again: it ended with the admission. The first connection must not suffer from
  // the attempt.
  int again = connectTo(ui_.endpoint, ui_.key.data());
  ASSERT_GE(again, 0);
  p.fd = again;
  ASSERT_TRUE(pumpUntil([&] { return poll(&p, 1, 0) == 1; }));
  EXPECT_EQ(read(again, &c, 1), 0);
  close(again);
  EXPECT_TRUE(side_.connected());
}

// Connections that never send the value, or only part of it, are closed:
// past the bound the one that waited longest at once, the others once their
// time is up. The server's connection made beside them is admitted and
// stays.
TEST_F(FtWindowSideTest, WaitingConnectionsAreBoundedAndTimedOut) {
  const size_t extra = 4;
  std::vector<int> idle;
  // With kMaxWaiting at 16 this opens 20 connections, so the first four have to make room for the
  // last four.
  for (size_t i = 0; i < FtWindowEndpoint::kMaxWaiting + extra; i++) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(std::stoi(ui_.endpoint.substr(ui_.endpoint.rfind("::") + 2))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Every other one sends part of the value.
    if (i % 2) {
      // 3 of 8 bytes: a partial value must not protect a connection from either limit.
      ASSERT_EQ(write(fd, ui_.key.data(), 3), 3);
    }
    idle.push_back(fd);
    // Accepted before the listener's queue fills.
    loop_.processEvents(0);
  }
  // An open connection on which nothing was sent is not readable, so poll() returns 0; a closed
  // one is readable and reads 0 bytes.
  auto closedNow = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, 0) == 1 && read(fd, &c, 1) == 0;
  };
  auto closedCount = [&] {
    // Takes the descriptor by reference to close it and mark it -1. Marked ones are counted again
    // on each call, so the result is the total so far.
    return size_t(std::count_if(idle.begin(), idle.end(), [&](int& fd) {
      if (fd < 0) return true;
      if (!closedNow(fd)) return false;
      close(fd);
      fd = -1;
      return true;
    }));
  };
  ASSERT_TRUE(pumpUntil([&] { return closedCount() >= extra; }));
  // Checked at once, before the others run out of time: the bound closes exactly four, and the
  // next line shows that they are the oldest.
  EXPECT_EQ(closedCount(), extra);
  for (size_t i = 0; i < extra; i++) EXPECT_EQ(idle[i], -1) << i;

  // The server connects among them and gets a file.
  connectPeer();
  src_.write("beside.txt", "beside\n");
  receive({{src_ / "beside.txt", "beside.txt"}}, 1);
  EXPECT_EQ(plat::FileTestDir::read(dest_ / "beside.txt"), "beside\n");

  // No more connections are made; the rest are closed by their timers.
  ASSERT_TRUE(pumpUntil([&] { return closedCount() == idle.size(); }));
  // Past the wait, the admitted connection is still served.
  EXPECT_TRUE(side_.connected());
  src_.write("after.txt", "after\n");
  // 2 because "beside.txt" is already among the ended rows.
  receive({{src_ / "after.txt", "after.txt"}}, 2);
  EXPECT_EQ(plat::FileTestDir::read(dest_ / "after.txt"), "after\n");
}

TEST_F(FtWindowSideTest, SentFilesArePublishedWithTheirTarget) {
  connectPeer();
  ASSERT_EQ(mkdir((src_ / "pick").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src_ / "pick/in").c_str(), 0755), 0);
  std::map<std::string, std::string> content{{"pick/in/deep.bin", randomBytes(300000, 3)},
                                             {"pick/a.txt", "a\n"},
                                             {"single.txt", "single\n"}};
  for (const auto& [name, data] : content) src_.write(name, data);
  // Links to folders are left out, so that a tree cannot loop.
  ASSERT_EQ(symlink(src_.path().c_str(), (src_ / "pick/loop").c_str()), 0);
  side_.sendFiles({src_ / "pick", src_ / "single.txt"}, "127.0.0.2::40001", "127.0.0.1::5900");
  ASSERT_TRUE(pumpUntil([&] {
    // Needed first: with no sinks yet the loop below would find nothing unfinished and return
    // true.
    if (peer_.sinks.size() < content.size()) return false;
    for (const auto& [name, sink] : peer_.sinks)
      if (!sink.ended) return false;
    return true;
  }));
  // Exactly three sinks: an entry listed through the link would have added more.
  EXPECT_EQ(peer_.sinks.size(), content.size());
  for (const auto& [name, data] : content) {
    EXPECT_EQ(peer_.sinks[name].error, "") << name;
    EXPECT_EQ(peer_.sinks[name].got, data) << name;
  }
  // The target travels on the channel "Ui" and the files on the TCP connection, so the arrival of
  // one says nothing about the other.
  EXPECT_TRUE(pumpUntil([&] { return !ui_.target.empty(); }));
  EXPECT_EQ(ui_.target, "127.0.0.2::40001|127.0.0.1::5900");
}

// Stopping the share withdraws it from the server, ends what is still being
// fetched of it and reads no more of it.
TEST_F(FtWindowSideTest, StopSharingWithdrawsTheShareAndItsUnfinishedFiles) {
  connectPeer();
  // Set before sending, because shareReady() copies it into each sink. 4096 bytes against a file
  // of 1048576 leaves the transfer unfinished when the share is stopped.
  peer_.sinkWindow = 4096;
  src_.write("slow.bin", randomBytes(1 << 20, 5));
  side_.sendFiles({src_ / "slow.bin"});
  // Waits for the first bytes, so that the stop meets a file under way and not one still
  // unrequested.
  ASSERT_TRUE(pumpUntil([&] { return !peer_.sinks["slow.bin"].got.empty(); }));
  side_.stopSharing();
  ASSERT_TRUE(pumpUntil([&] { return peer_.sinks["slow.bin"].ended; }));
  EXPECT_EQ(peer_.sinks["slow.bin"].error, "Files withdrawn by source");
  // Shows that the file was really cut short, not completed before the withdrawal.
  EXPECT_LT(peer_.sinks["slow.bin"].got.size(), size_t(1 << 20));
  EXPECT_TRUE(pumpUntil([&] { return !peer_.ext.isBusy(peer_.conn.get()); }));
}

TEST_F(FtWindowSideTest, CancelledFileIsDeletedAndTheSourceStops) {
  connectPeer();
  // 8388608 bytes, enough to be still running when its row appears.
  src_.write("big", randomBytes(8 << 20, 4));
  peer_.share({{src_ / "big", "big"}});
  ASSERT_TRUE(pumpUntil([&] { return !rows_.names.empty(); }));
  side_.cancel(rows_.names.begin()->first);
  // The loop is not run in between: cancel() ends the row and deletes the file before it returns.
  ASSERT_EQ(rows_.ended.count("big"), 1u);
  EXPECT_NE(rows_.ended["big"], "");
  EXPECT_FALSE(exists(dest_ / "big"));
  // The source learns of it only over the connection, so this does need the loop.
  EXPECT_TRUE(pumpUntil([&] { return !peer_.upload->isBusy(peer_.conn.get()); }));
}

// A full file system ends the file as failed and leaves no partial file.
TEST_F(FtWindowSideTest, FullFileSystemLeavesNoPartialFile) {
  plat::FileTestDir mnt;
  ASSERT_TRUE(mnt.ok());
  // Mounting needs privileges that a test run may lack. 64k is far below the 1048576 bytes sent,
  // so writing has to fail midway.
  if (mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
  // Runs on an early return from a failed assertion too, and before mnt is destroyed. MNT_DETACH
  // is needed because side_ outlives the test body and still holds the folder open.
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt.path()};
  // Replaces the folder chosen in SetUp() before any share can arrive.
  side_.setFolder(mnt.path());
  connectPeer();
  src_.write("big", randomBytes(1 << 20, 2));
  receive({{src_ / "big", "big"}}, 1);
  EXPECT_NE(rows_.ended["big"], "");
  EXPECT_FALSE(exists(mnt / "big"));
  // The peer's upload was ended by the window's failure, and the share let
  // go: nothing more will be fetched from it.
  EXPECT_TRUE(pumpUntil([&] { return !peer_.upload || !peer_.upload->isBusy(peer_.conn.get()); }));
  // A failed file counts as ended, so the share is released just as after a success.
  EXPECT_TRUE(pumpUntil([&] { return peer_.ext.released.size() == 1; }));
}

}  // namespace
}  // namespace ui
