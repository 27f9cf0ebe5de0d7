// A scripted RFB viewer for the transcript tests: the server connection runs
// on one end of a socket pair under a real event loop; the script writes the
// viewer's bytes in chosen splits and checks the server's bytes exactly.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/rfb/SConnCallback.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfbsec/SSecTypeNone.h"
#include "kqcore/libs/rfbsec/ViewerWire_test.h"

namespace rfbsec::test {

std::string u8(int v);
std::string u16(int v);
std::string u32(uint32_t v);
std::string s32(int v);
std::string str8(const std::string& s);
std::string str32(const std::string& s);
// One V4 frame holding a whole message.
std::string frame(const std::string& payload);
// The 16-byte wire form of a pixel format.
std::string pixelFormatBytes(const rfb::PixelFormat& pf);

// English texts, every encoder and the protocol factories, as a server
// program has them; once per process.
void prepareServerSide();

// The server connection's owner: pumps messages, closes on errors and
// records what the connection reported.
class Owner : public io::IoHandler, public rfb::SConnCallback {
 public:
  Owner(io::Io* io, rfb::SSecTypeFactoryMgr* secTypes);
  ~Owner() override;

  void ioReadable(io::Io* io) override;
  // rfb::SConnCallback
  void versionAgreed(rfb::Connection*) override {}
  void authenticated(rfb::Connection*) override { authenticatedCalls++; }
  void closing(rfb::Connection*, const rfb::ConnClose& c) override { received = c.reason(); }
  void sync(rfb::Connection*, uint32_t, bool) override {}
  void clientCutText(rfb::Connection*, int length, const char* text) override {
    cutTexts.emplace_back(text, size_t(length));
  }
  void translateError(rfb::ConnClose& out, const plat::Exception& e) override;
  void secTypesOffered(rfb::SConnection*) override {}
  bool queryConnect(rfb::SConnection*) override { return approveAtOnce; }
  void clientInit(rfb::SConnection*, bool s) override { shared = s ? 1 : 0; }
  void initialColourMapNeeded(rfb::SConnection*) override {}
  void pixelFormatChanged(rfb::SConnection*, const rfb::PixelFormat&) override {}
  void framebufferUpdateRequest(rfb::SConnection*, const rfb::Rect& r, bool, bool) override {
    requests.push_back(r);
  }
  void keyEvent(rfb::SConnection*, uint32_t key, bool) override { keys.push_back(key); }
  void pointerEvent(rfb::SConnection*, const rfb::Point& p, uint8_t mask, bool rel) override {
    pointers.push_back({p, mask, rel});
  }
  int preferredEncoding(rfb::SConnection*, int, const int*) override { return -1; }
  void cursorSupportChanged(rfb::SConnection*) override {}
  rfb::SSecTypeFactoryMgr* getSecTypeFactory() override { return secTypes; }
  rfb::SCipherFactoryMgr* getCipherFactory() override { return nullptr; }
  kqauth::SAuthFactoryMgr* getAuthFactory() override { return nullptr; }
  rtp::VideoSource* getVideoSource() override { return videoSource; }
  aud::AudioSource* getAudioSource() override { return audioSource; }
  bool rekeyAfterAuth() override { return false; }

  // Closes the connection and the transport, as the server connection does.
  void closeWith(const rfb::ConnClose& reason);

  rfb::SConnection conn;
  io::Io* io;
  rfb::SSecTypeFactoryMgr* secTypes;
  bool approveAtOnce = true;
  int shared = -1;
  int authenticatedCalls = 0;
  uint32_t received = 0;
  std::vector<rfb::Rect> requests;
  std::vector<uint32_t> keys;
  std::vector<std::string> cutTexts;
  struct Pointer {
    rfb::Point pos;
    uint8_t mask;
    bool relative;
    bool operator==(const Pointer&) const = default;
  };
  std::vector<Pointer> pointers;
  rtp::VideoSource* videoSource = nullptr;
  aud::AudioSource* audioSource = nullptr;
  bool transportGone = false;
};

// An owner whose connection also has cipher suites and authentication flows.
class V5Owner : public Owner {
 public:
  V5Owner(io::Io* t, rfb::SCipherFactoryMgr* cf, kqauth::SAuthFactoryMgr* af)
      : Owner(t, nullptr), cf(cf), af(af) {}
  rfb::SCipherFactoryMgr* getCipherFactory() override { return cf; }
  kqauth::SAuthFactoryMgr* getAuthFactory() override { return af; }
  rfb::SCipherFactoryMgr* cf;
  kqauth::SAuthFactoryMgr* af;
};

// One viewer session over a socket pair.
class Session : public ViewerWire {
 public:
  // Security types offered (through a registry with the None type).
  explicit Session(std::vector<int> secTypes = {1});
  ~Session() override;
  // Writes the bytes in pieces of `split` bytes (0: at once), letting the
  // server run after each piece.
  void send(const std::string& bytes) override;
  // The next n bytes from the server, running the loop until they come.
  std::string take(size_t n) override;
  // The next `expected.size()` bytes from the server are exactly these.
  void expect(const std::string& expected);
  // The server has closed the connection, with nothing more sent.
  void expectClosed();
  // Runs the loop a little without checking anything.
  void settle();

  int split = 0;
  io::FdSelectManager mgr;
  SSecTypeFactoryMgr registry;
  SSecTypeNoneFactory none;
  std::unique_ptr<Owner> owner;
  int viewerFd = -1;
  std::string pending;  // received, not yet checked
};

}  // namespace rfbsec::test
