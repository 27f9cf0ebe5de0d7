/*
 * Tests a key-value store that keeps each value in its own file, first through direct calls and
 * then through a helper that serves the same calls as messages over a socket pair. Most checks
 * look at the files on disk as well as at what the store returns. A request message carries a key
 * length, the key, one operation byte (0 get, 1 set, 2 remove) and then the value up to the end of
 * the message; the reply starts with the same operation byte. Tests about leftover copies build
 * the value from a recognisable string and count the freed arrays that still contain it, so
 * buffers made by the test itself must stay out of the watched scope.
 */
#include "kqcore/base/os/PersistentStore.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/os/SocketUtil.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/TestFreedArrays.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rdr/TrickleInStream_test.h"

namespace os {
namespace {

plat::MBuf<unsigned char> bytes(const std::string& s) {
  return plat::MBuf<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
}

std::string text(const plat::MBuf<unsigned char>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), size_t(b.length()));
}

// The mask drops the file type bits, so a regular file of 0100600 gives 0600. A failed lstat gives
// mode_t(-1), which no masked mode can equal, so a missing file fails the comparison.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

// Since lstat does not follow links, a symbolic link counts as existing even when its target does
// not.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class PersistentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.ok()); }
  // The umask belongs to the whole process, so a mask left behind here would reach later tests.
  void TearDown() override { umask(savedUmask); }
  // The store directory does not exist yet: set makes it.
  std::string storeDir() { return dir / "config.d/app.d"; }

  plat::FileTestDir dir;
  // The call sets 022 and returns the mask it replaced, so this initialiser both fixes a known
  // mask and saves the old one. It comes after dir, which is therefore created under the original
  // mask.
  mode_t savedUmask = umask(022);
};

TEST_F(PersistentStoreTest, NestedKeysArePrivateWhateverTheUmask) {
  // Mask 0 shows whether the store asks for too many permissions, and 0777 whether it relies on
  // the creation mode alone: that mask would turn a requested 0600 into 0000.
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0777)}) {
    SCOPED_TRACE(mask);
    umask(mask);
    PersistentStoreFile store(storeDir().c_str());
    store.set("x/y/z", bytes("secret value"));
    std::string file = storeDir() + "/x/y/z";
    EXPECT_EQ(plat::FileTestDir::read(file), "secret value");
    EXPECT_EQ(modeOf(file), mode_t(0600));
    for (const char* d : {"", "/x", "/x/y"}) EXPECT_EQ(modeOf(storeDir() + d), mode_t(0700)) << d;

    plat::MBuf<unsigned char> got;
    EXPECT_TRUE(store.get("x/y/z", got));
    EXPECT_EQ(text(got), "secret value");

    // Removing the last key also removes the parent directories it leaves empty, but not the store
    // directory. The null key then removes that too, so the next mask starts with nothing created
    // under the previous one.
    store.remove("x/y/z");
    EXPECT_FALSE(exists(storeDir() + "/x"));
    EXPECT_TRUE(exists(storeDir()));
    store.remove(nullptr);
    EXPECT_FALSE(exists(storeDir()));
  }
}

TEST_F(PersistentStoreTest, AnOlderValueFileBecomesPrivate) {
  PersistentStoreFile store(storeDir().c_str());
  store.set("k", bytes("1"));
  std::string file = storeDir() + "/k";
  // Loosening both modes by hand imitates a store written with wider permissions; the next set has
  // to tighten the existing directory as well as the file.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(chmod(storeDir().c_str(), 0755), 0);
  store.set("k", bytes("2"));
  EXPECT_EQ(modeOf(file), mode_t(0600));
  EXPECT_EQ(modeOf(storeDir()), mode_t(0700));
  EXPECT_EQ(plat::FileTestDir::read(file), "2");
}

TEST_F(PersistentStoreTest, MissingEmptyAndRemovedKeys) {
  PersistentStoreFile store(storeDir().c_str());
  // The buffer starts out filled, so a length of 0 afterwards proves that a failed get clears it
  // rather than leaving it alone.
  plat::MBuf<unsigned char> got = bytes("left over");
  EXPECT_FALSE(store.get("missing", got));
  EXPECT_EQ(got.length(), 0);

  // An empty value is still a stored key: get returns true with length 0, where a missing key
  // returns false with length 0.
  store.set("empty", plat::MBuf<unsigned char>());
  EXPECT_TRUE(exists(storeDir() + "/empty"));
  got = bytes("left over");
  EXPECT_TRUE(store.get("empty", got));
  EXPECT_EQ(got.length(), 0);

  store.set("a", bytes("1"));
  store.set("b/c", bytes("2"));
  store.remove("");
  EXPECT_FALSE(store.get("a", got));
  EXPECT_FALSE(store.get("b/c", got));
}

// A value file whose length reads as 0 though it holds bytes (as a file
// that grows while it is read; here a process's environment under /proc):
// the reading buffer grows several times, and no grown-out copy is freed
// still holding the value.
TEST_F(PersistentStoreTest, AValueLongerThanItsFileLengthLeavesNoCopiesBehind) {
  const std::string secret = "SECRET-0123456789";
  // The value ends up as 2 + 1177 * 17 = 20011 bytes.
  std::string value = "V=";
  while (value.size() < 20000) value += secret;
  pid_t child = fork();
  if (child == 0) {
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    char* envp[] = {value.data(), nullptr};
    execve("/bin/sleep", argv, envp);
    // Reached only when execve fails. Using _exit ends the child at once, without running the test
    // program's exit handlers in the copy.
    _exit(127);
  }
  ASSERT_GT(child, 0);
  const std::string environ = "/proc/" + std::to_string(child) + "/environ";
  // Until the child runs the new program, its environment is the test's.
  for (int i = 0; i < 500 && plat::FileTestDir::read(environ).find(secret) == std::string::npos;
       i++)
    usleep(10000);
  PersistentStoreFile store(storeDir().c_str());
  // This set makes the store directory and the key's file; the file is then swapped for a link, so
  // that get reads the child's environment through the key's path.
  store.set("k", bytes("placeholder"));
  const std::string path = storeDir() + "/k";
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink(environ.c_str(), path.c_str()), 0);
  plat::MBuf<unsigned char> got;
  int found = -1;
  {
    // The watch covers the get alone. The result buffer is declared outside, so its own release is
    // not counted, and the count is taken before the watch ends.
    plat::FreedArrayWatch watch(secret);
    EXPECT_TRUE(store.get("k", got));
    found = watch.count();
  }
  kill(child, SIGKILL);
  // Waiting collects the killed child, which would otherwise stay as a zombie.
  waitpid(child, nullptr, 0);
  EXPECT_EQ(found, 0);
  // Each environment string ends in a zero byte in /proc, so 20012 bytes are expected.
  value.push_back('\0');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), size_t(got.length())), value);
}

TEST_F(PersistentStoreTest, KeysOutsideTheStoreAreRefused) {
  PersistentStoreFile store(storeDir().c_str());
  store.set("inside", bytes("v"));
  // A file beside the store and one at an absolute path.
  std::string beside = dir.write("config.d/x", "outside");
  std::string absolute = dir.write("abs", "outside");
  // From config.d/app.d, both "../x" and "a/../../x" lead to config.d/x, the file beside the
  // store. The next two name the store's parent and the store itself.
  for (std::string key : {std::string("../x"), std::string("a/../../x"), std::string(".."),
                          std::string("a/.."), absolute}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(PersistentStoreFile::isValidKey(key.c_str()));
    plat::MBuf<unsigned char> got;
    EXPECT_FALSE(store.get(key.c_str(), got));
    // For a refused key, set and remove return without an error, so only the untouched files below
    // show that nothing was done.
    store.set(key.c_str(), bytes("overwritten"));
    store.remove(key.c_str());
  }
  EXPECT_EQ(plat::FileTestDir::read(beside), "outside");
  EXPECT_EQ(plat::FileTestDir::read(absolute), "outside");
  EXPECT_FALSE(exists(dir / "config.d/a"));
  // Two dots are refused only as a whole path component, not as part of a longer name.
  for (const char* ok : {"a..b", "..a/b", "a/.b"}) EXPECT_TRUE(PersistentStoreFile::isValidKey(ok));
}

// Writing one key never touches another, and what a writer leaves behind
// under a temporary name is no key.
TEST_F(PersistentStoreTest, TemporaryNamesAreNoKeys) {
  PersistentStoreFile store(storeDir().c_str());
  // If set wrote "k" by way of a file named plainly "k.tmp", the next line would destroy this
  // value.
  store.set("k.tmp", bytes("other key"));
  store.set("k", bytes("v"));
  plat::MBuf<unsigned char> got;
  ASSERT_TRUE(store.get("k.tmp", got));
  EXPECT_EQ(text(got), "other key");

  std::string leftOver = dir.write("config.d/app.d/k.tmp-0aZ9bY8c", "half");
  // The second key has the reserved form in its last component, below a directory that does not
  // exist; the later check on "d" shows that set did not even create it.
  for (const char* key : {"k.tmp-0aZ9bY8c", "d/k.tmp-0aZ9bY8c"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(PersistentStoreFile::isValidKey(key));
    EXPECT_FALSE(store.get(key, got));
    store.set(key, bytes("x"));
    store.remove(key);
  }
  EXPECT_EQ(plat::FileTestDir::read(leftOver), "half");
  EXPECT_FALSE(exists(storeDir() + "/d"));
  // The refused names have eight characters after ".tmp-". Here the slash ends that component
  // after seven, so the key is valid.
  EXPECT_TRUE(PersistentStoreFile::isValidKey("k.tmp-0aZ9bY8/c"));
}

TEST_F(PersistentStoreTest, ValuesHaveAMaximumSize) {
  PersistentStoreFile store(storeDir().c_str());
  std::string largest(PersistentStore::kMaxValueSize, 'v');
  store.set("big", bytes(largest));
  plat::MBuf<unsigned char> got;
  ASSERT_TRUE(store.get("big", got));
  EXPECT_EQ(got.length(), PersistentStore::kMaxValueSize);
  try {
    // One byte over the limit has to throw before the existing file is changed, as the get below
    // confirms.
    store.set("big", bytes(largest + "!"));
    FAIL() << "stored a value that is too large";
  } catch (const PersistentStore::ValueTooLarge& e) {
    EXPECT_STREQ(e.str(), "Value of 1048577 bytes exceeds the maximum of 1048576");
  }
  ASSERT_TRUE(store.get("big", got));
  EXPECT_EQ(got.length(), PersistentStore::kMaxValueSize) << "the old value stays";

  // A larger file placed there by other means reads as missing.
  dir.write("config.d/app.d/huge", largest + "!");
  EXPECT_FALSE(store.get("huge", got));
}

// ---- Over a channel ----

struct Reply : io::MsgIpc::Reader {
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
    body.clear();
    while (!in.atEnd()) {
      // At a frame boundary the buffer can be empty although the message goes on. Taking nUnread()
      // bytes would then take none, so at least one more byte is fetched first.
      if (in.nUnread() == 0) in.check(true, 1);
      rdr::Bytes b = in.takeBytes(in.nUnread());
      body.append(reinterpret_cast<const char*>(b.data), size_t(b.length));
    }
    return true;
  }
  std::string body;
};

struct Quiet : io::MsgIpc::Callback {
  void ipcClosed(io::MsgIpc*) override {}
};

class PersistentStoreChannelTest : public PersistentStoreTest {
 protected:
  void SetUp() override {
    PersistentStoreTest::SetUp();
    createSocketPair(fds);
    client.addReader("persistentStoreResp", &reply);
    client.ioAccept(new io::FdIo(fds[0], true, false));
    server.ioAccept(new io::FdIo(fds[1], true, false));
  }
  void send(const std::string& key, int op, const std::string& value) {
    rdr::FramedOutStream& out = client.writeMsg("persistentStore");
    // Key "a/b" with operation 1 goes out as 00 00 00 03, the three key bytes, then 01. The value
    // has no length of its own, so only the end of the message marks where it stops.
    out.writeU32(uint32_t(key.size()));
    out.writeBytes(key.data(), int(key.size()));
    out.writeU8(uint8_t(op));
    for (size_t at = 0; at < value.size(); at += 512)  // as a client writes a value in pieces
      out.writeBytes(value.data() + at, int(std::min<size_t>(512, value.size() - at)));
    out.endMsg(true);
  }
  // One request through the helper; the reply's body. The client writes
  // from a thread of its own: a large request fills the socket before the
  // helper reads it.
  std::string request(const std::string& key, int op, const std::string& value = "") {
    exchange(key, op, value);
    return reply.body;
  }
  // The same, the reply left in reply.body.
  void exchange(const std::string& key, int op, const std::string& value = "") {
    std::thread writer([&] { send(key, op, value); });
    try {
      server.readMessage("persistentStore");
    } catch (...) {
      // Destroying a thread that is still joinable terminates the process, so the writer is joined
      // before the exception goes on to the test.
      writer.join();
      throw;
    }
    // The writer uses client until it is joined, so this thread may wait for the reply on client
    // only afterwards.
    writer.join();
    client.waitForMsg("persistentStoreResp");
  }

  int fds[2] = {-1, -1};
  PersistentStoreFile store{storeDir().c_str()};
  Quiet quiet;
  Reply reply;
  io::MsgIpc client{&quiet, "client", true};
  io::MsgIpc server{&quiet, "server", true};
  // Declared last because it holds pointers to server and store, so it is destroyed before either
  // of them.
  PersistentStoreBlockingHelper helper{&server, &store};
};

TEST_F(PersistentStoreChannelTest, RequestsAndReplies) {
  using namespace std::string_literals;
  // The string literals carry their length, so the zero byte inside the value counts. A set
  // replies with its operation byte alone; a get adds a found byte, 1 or 0, and then the value.
  EXPECT_EQ(request("a/b", 1, "v\0alue"s), "\x01"s);
  EXPECT_EQ(plat::FileTestDir::read(storeDir() + "/a/b"), "v\0alue"s);
  EXPECT_EQ(request("a/b", 0), "\x00\x01v\0alue"s);
  EXPECT_EQ(request("missing", 0), "\x00\x00"s);
  // A refused key gets the same reply as a successful set, so the client cannot tell them apart;
  // only the missing file shows it.
  EXPECT_EQ(request("../escape", 1, "x"), "\x01"s);
  EXPECT_FALSE(exists(dir / "config.d/escape"));
  EXPECT_EQ(request("a/b", 2), "\x02"s);
  EXPECT_EQ(request("a/b", 0), "\x00\x00"s);
  EXPECT_EQ(request("k", 7), "\x07"s);
}

// The value arrives in 512-byte pieces, in two turns as on a non-blocking
// channel, so the collecting buffer grows several times.
TEST_F(PersistentStoreChannelTest, StoredValueLeavesNoCopiesBehind) {
  const std::string secret = "SECRET-0123456789";
  std::string value;
  while (value.size() < 8192) value += secret;
  rdr::TrickleInStream in(512);
  // Key length 1, the key "k" and operation 1. The size is passed explicitly because the data
  // starts with zero bytes.
  in.feed("\0\0\0\x01k\x01", 6);
  in.feed(value.data(), 4096);
  {
    plat::FreedArrayWatch watch(secret);
    // The stream is still open after 4096 value bytes, so the helper returns false and keeps what
    // it has collected. The second call continues with the remaining 4098 bytes, and closing the
    // stream marks the end of the value.
    EXPECT_FALSE(helper.readMsg("persistentStore", in, &server));
    in.feed(value.data() + 4096, int(value.size()) - 4096);
    in.close();
    EXPECT_TRUE(helper.readMsg("persistentStore", in, &server));
    EXPECT_EQ(watch.count(), 0);
  }
  client.waitForMsg("persistentStoreResp");
  EXPECT_EQ(reply.body, "\x01");
  EXPECT_EQ(plat::FileTestDir::read(storeDir() + "/k"), value);
}

// A value set and got over sockets: no buffer of either end's transport is
// freed still holding it. The test's own strings are made before the watch
// and never reallocated in it.
TEST_F(PersistentStoreChannelTest, ValueOverTheChannelLeavesNoCopiesBehind) {
  using namespace std::string_literals;
  const std::string secret = "SECRET-0123456789";
  std::string value;
  while (value.size() < 1500) value += secret;
  value.resize(1500);
  const std::string got = "\x00\x01"s + value;
  // Reserving all 1502 bytes now keeps the appends in Reply from reallocating, which would free a
  // block of the test's own with the value in it.
  reply.body.reserve(got.size());
  client.setWipe(true);  // as a client of the store marks its channel
  {
    plat::FreedArrayWatch watch(secret);
    exchange("k", 1, value);
    EXPECT_EQ(reply.body, "\x01"s);
    exchange("k", 0);
    EXPECT_EQ(reply.body, got);
    // Both ends are closed inside the watch, so buffers released on closing are counted too.
    client.close(false);
    server.close(false);
    EXPECT_EQ(watch.count(), 0);
  }
}

// A set served on the event loop whose value comes 512 bytes a frame, each
// frame on its own, as a cloud token does: no block the helper or its
// channel frees still holds the value.
TEST(PersistentStoreHelperTest, ValueArrivingFrameByFrameOnTheLoopLeavesNoCopiesBehind) {
  plat::FileTestDir dir;
  ASSERT_TRUE(dir.ok());
  PersistentStoreFile store((dir / "store").c_str());
  io::FdSelectManager mgr;
  int fds[2];
  createSocketPair(fds);
  Quiet quiet;
  const std::string secret = "TOKEN-0123456789";
  std::string value;
  while (value.size() < 3000) value += secret;
  // V4 frames, made before the watch: the test's own copies do not count.
  auto frame = [](const std::string& payload, bool last) {
    // The top bit marks the last frame and the lower 15 bits hold the payload length. A middle
    // frame of 512 bytes starts with 02 00; the last one, with 448 of the 3008 bytes, starts with
    // 81 C0.
    uint16_t header = uint16_t(payload.size() | (last ? 0x8000 : 0));
    return std::string{char(header >> 8), char(header & 0xff)} + payload;
  };
  std::vector<std::string> frames = {
      frame(std::string("\x0fpersistentStore") + std::string("\0\0\0\x01k\x01", 6), false)};
  for (size_t at = 0; at < value.size(); at += 512)
    frames.push_back(frame(value.substr(at, 512), at + 512 >= value.size()));
  char reply[64];
  ssize_t replied = 0;
  {
    io::MsgIpc server{&quiet, "server", false};
    PersistentStoreBlockingHelper helper{&server, &store};
    server.ioAccept(new io::FdIo(fds[1], true, false));
    // Declared after server and helper, the watch ends before they are destroyed. That is why the
    // channel is closed and the loop run again before counting.
    plat::FreedArrayWatch watch(secret);
    for (const std::string& f : frames) {
      ASSERT_EQ(::write(fds[0], f.data(), f.size()), ssize_t(f.size()));
      // Each frame is read before the next is there.
      for (int i = 0; i < 3; i++) mgr.processEvents(0);
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    ASSERT_TRUE(iotest::runUntil(mgr, [&] { return poll(&p, 1, 0) == 1; }));
    replied = ::read(fds[0], reply, sizeof reply);
    server.close(false);
    for (int i = 0; i < 3; i++) mgr.processEvents(0);
    EXPECT_EQ(watch.count(), 0);
  }
  ::close(fds[0]);
  EXPECT_GT(replied, 0);
  EXPECT_EQ(plat::FileTestDir::read(dir / "store/k"), value);
}

TEST_F(PersistentStoreChannelTest, TooLargeValueFailsWithoutReply) {
  using namespace std::string_literals;
  std::string largest(PersistentStore::kMaxValueSize, 'v');
  EXPECT_EQ(request("big", 1, largest), "\x01"s);
  EXPECT_EQ(plat::FileTestDir::read(storeDir() + "/big").size(), largest.size());
  try {
    // The exception leaves exchange before it waits for a reply; otherwise the test would hang,
    // since none is sent.
    request("big", 1, largest + "!");
    FAIL() << "took a value that is too large";
  } catch (const PersistentStore::ValueTooLarge& e) {
    // The text says "more than" because the value's total size is not announced: the helper only
    // learns that the limit was passed.
    EXPECT_STREQ(e.str(), "Value of more than 1048576 bytes exceeds the maximum of 1048576");
  }
  struct pollfd p = {fds[0], POLLIN, 0};
  // A poll result of 0 means that 100 ms went by with nothing to read.
  EXPECT_EQ(poll(&p, 1, 100), 0) << "a reply was sent";
  EXPECT_EQ(plat::FileTestDir::read(storeDir() + "/big").size(), largest.size());
}

TEST_F(PersistentStoreChannelTest, OverlongKeyFailsWithoutReply) {
  std::string key(1025, 'k');
  // This request is small enough for the socket to hold, so it needs no writer thread.
  rdr::FramedOutStream& out = client.writeMsg("persistentStore");
  out.writeU32(uint32_t(key.size()));
  out.writeBytes(key.data(), int(key.size()));
  out.writeU8(0);
  out.endMsg(true);
  try {
    server.readMessage("persistentStore");
    FAIL() << "read an overlong key";
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), "String exceeds maximum length");
  }
  struct pollfd p = {fds[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0) << "a reply was sent";
}

}  // namespace
}  // namespace os
