/*
 * Drives a real server connection from a test through a socket pair. Session gives one end to an
 * Owner, which pumps the server's messages, and keeps the other as viewerFd. Nothing runs in the
 * background: send, take, expect and expectClosed each turn the event loop themselves, so the
 * server advances only inside them or settle. Bytes from the server collect in pending until a
 * call consumes them, which is why the calls must follow the order of the protocol.
 */
#include "kqcore/libs/rfbsec/ScriptedViewer_test.h"

#include <unistd.h>

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/rfbenc/Encoder.h"

namespace rfbsec::test {

namespace {
plat::LogSrc vlog("ScriptedViewer");
}

// The static makes the language setup run once; the registrations below it run on every call.
void prepareServerSide() {
  static const bool english = [] {
    loc::Localize::instance().init({});
    loc::Localize::localeParam().setParam("en", 10);
    return true;
  }();
  (void)english;
  rfb::registerAllEncoders();
  rfb::registerSProtoFactories(false);
}

std::string u8(int v) {
  return std::string(1, char(v));
}
// High byte first, as RFB sends its integers: 0x0102 becomes the bytes 01 02.
std::string u16(int v) {
  return std::string{char(v >> 8), char(v)};
}
std::string u32(uint32_t v) {
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string s32(int v) {
  return u32(uint32_t(v));
}
// The length must fit one byte: 256 characters would be announced as 0.
std::string str8(const std::string& s) {
  return u8(int(s.size())) + s;
}
std::string str32(const std::string& s) {
  return u32(uint32_t(s.size())) + s;
}
// The top bit is set beside a 15-bit length, so 5 bytes are headed by 80 05, and the payload must
// stay below 0x8000 bytes.
std::string frame(const std::string& payload) {
  return u16(0x8000 | int(payload.size())) + payload;
}
std::string pixelFormatBytes(const rfb::PixelFormat& pf) {
  rdr::MemOutStream out;
  pf.write(out);
  return std::string(reinterpret_cast<const char*>(out.data()), size_t(out.length()));
}

Owner::Owner(io::Io* t, rfb::SSecTypeFactoryMgr* secTypes) : io(t), secTypes(secTypes) {
  conn.setCallback(this);
  conn.ioAccept(t);
  t->setHandler(this, true);
}

// After closeWith the transport has already been shut down and must not be touched again.
Owner::~Owner() {
  if (!transportGone) {
    io->setHandler(nullptr, false);
    io->shutdown(false, false);
  }
}

// A ConnClose is copied with its own reason; any other exception is wrapped as an error that keeps
// its text and type.
void Owner::translateError(rfb::ConnClose& out, const plat::Exception& e) {
  if (const auto* c = dynamic_cast<const rfb::ConnClose*>(&e))
    out = *c;
  else
    out = rfb::ConnClose(e.str(), e.type(), rfb::ConnClose::kError);
}

void Owner::closeWith(const rfb::ConnClose& reason) {
  conn.close(reason);
  if (transportGone) return;
  transportGone = true;
  io->setHandler(nullptr, false);
  io->shutdown(true, false);
}

void Owner::ioReadable(io::Io*) {
  try {
    // One readable event may bring several messages, so this goes on until processMsg returns
    // false or the connection closes.
    while (conn.getState() != rfb::SConnection::kClosed && conn.processMsg()) {
    }
  } catch (plat::Exception& e) {
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof text);
    vlog.info("closing: %s", text);
    rfb::ConnClose reason;
    translateError(reason, e);
    closeWith(reason);
    return;
  }
  // The connection can also close without throwing, and the transport must then still be shut
  // down.
  if (conn.getState() == rfb::SConnection::kClosed && !transportGone)
    closeWith(conn.getCloseInfo());
}

Session::Session(std::vector<int> secTypes)
    : none(&registry, &kqauth::SSessionAnonFactory::instance()) {
  rfb::registerAllEncoders();
  rfb::registerSProtoFactories(false);
  registry.secTypes = std::move(secTypes);
  int fds[2];
  iotest::socketPair(fds);
  viewerFd = fds[1];
  owner = std::make_unique<Owner>(new io::FdIo(fds[0], true, false), &registry);
  owner->conn.framebuffer = rfb::Rect(0, 0, 64, 32);
  owner->conn.name = plat::String("desk");
  owner->conn.start();
}

// The owner goes first, as its destructor uses the transport; the loop then turns a few times
// while mgr still exists. A test that hands viewerFd to someone else sets it to -1, so it is not
// closed twice.
Session::~Session() {
  owner.reset();
  for (int i = 0; i < 5; i++) mgr.processEvents(0);
  if (viewerFd >= 0) close(viewerFd);
}

void Session::settle() {
  for (int i = 0; i < 3; i++) mgr.processEvents(5);
}

// With split 5, a 16-byte answer goes out as 5, 5, 5 and 1 bytes, and the server sees each part
// before the next is written.
void Session::send(const std::string& bytes) {
  // Whole messages go in pieces the socket takes without blocking.
  size_t step = split > 0 ? size_t(split) : std::min<size_t>(bytes.size(), 16384);
  for (size_t off = 0; off < bytes.size(); off += step) {
    size_t n = std::min(step, bytes.size() - off);
    ASSERT_EQ(::write(viewerFd, bytes.data() + off, n), ssize_t(n));
    mgr.processEvents(0);
    mgr.processEvents(0);
  }
  settle();
}

// EXPECT is used because ASSERT cannot leave a function that returns a value; after a timeout the
// result is shorter than n, so callers should check its size.
std::string Session::take(size_t n) {
  EXPECT_TRUE(iotest::runUntil(
      mgr,
      [&] {
        iotest::readAvailable(viewerFd, pending);
        return pending.size() >= n;
      },
      iotest::kDeadlineMs, 10))
      << "got only " << pending.size() << " of " << n << " bytes";
  std::string got = pending.substr(0, n);
  pending.erase(0, got.size());
  return got;
}

void Session::expect(const std::string& expected) {
  ASSERT_TRUE(iotest::runUntil(
      mgr,
      [&] {
        iotest::readAvailable(viewerFd, pending);
        return pending.size() >= expected.size();
      },
      iotest::kDeadlineMs, 10))
      << "got only " << pending.size() << " of " << expected.size() << " bytes";
  // Only the expected length is consumed; further bytes stay in pending for the next call.
  std::string got = pending.substr(0, expected.size());
  pending.erase(0, expected.size());
  EXPECT_EQ(got, expected);
}

// Reads until the server's end is closed. Whatever arrives before that lands in pending and fails
// the check below, as do bytes left over from earlier calls.
void Session::expectClosed() {
  bool open = true;
  ASSERT_TRUE(iotest::runUntil(
      mgr, [&] { return !(open = iotest::readAvailable(viewerFd, pending)); }, iotest::kDeadlineMs,
      10));
  EXPECT_EQ(pending, "") << "bytes after the expected ones";
  EXPECT_EQ(owner->conn.getState(), rfb::SConnection::kClosed);
}

}  // namespace rfbsec::test
