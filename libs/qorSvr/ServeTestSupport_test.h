// Test helpers for the server program serving a private Xvfb display: the
// display, a copy of the server with its agent, the server process on a
// loopback port and a viewer that has a full picture. Every process is
// started here and stopped by its pid.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/crypto/RsaPrivateKeyStore.h"
#include "kqcore/base/io/TcpTestUtil_test.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/svr/TvqAuthUtil.h"
#include "libs/qorSvr/RunProgram_test.h"
#include "libs/qorSvr/ServerCopy_test.h"
#include "libs/qorSvr/XServerStart_test.h"
#include "libs/qorSvr/XwdCapture_test.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/TcpConnect.h"
#include "tools/refviewer/Viewer.h"
#include "tools/v5client/Session.h"

namespace qorSvr {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

inline void sleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A private Xvfb with a black root window on the first free display number
// from a per-process start.
class Xvfb {
 public:
  explicit Xvfb(int width = kWidth, int height = kHeight) {
    std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
    StartedX x = startXServer(300 + getpid() % 300, 100, [&](const std::string& name) {
      return std::vector<std::string>{"Xvfb",   name,  "-screen",   "0",
                                      geometry, "-br", "-nolisten", "tcp"};
    });
    pid_ = x.pid;
    name_ = x.name;
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Empty when none could be started.
  const std::string& name() const { return name_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  std::string name_;
};

// A program run on the display to its end; its exit code.
inline int runOn(const std::string& display, const std::string& program,
                 const std::vector<std::string>& args) {
  RunProgram run;
  run.env = {{"DISPLAY", display}};
  run.start(program, args);
  return run.wait(60);
}

// Pixels where the viewer's picture and the capture differ (all of them
// when the sizes differ), leaving out the box around the pointer: the
// capture has no pointer sprite, the picture may have one drawn in.
inline long differingPixels(const refviewer::Viewer& v, const Capture& c, int pointerX,
                            int pointerY) {
  const refviewer::Framebuffer& fb = v.framebuffer();
  if (fb.width() != c.width || fb.height() != c.height) return long(c.width) * c.height + 1;
  long n = 0;
  for (int y = 0; y < c.height; y++)
    for (int x = 0; x < c.width; x++)
      if (std::abs(x - pointerX) > 32 || std::abs(y - pointerY) > 32)
        n += (fb.at(x, y) & 0xFFFFFF) != c.at(x, y);
  return n;
}

// Pixels where two pictures of the display differ (all of them when the
// sizes differ).
inline long differing(const Capture& a, const Capture& b) {
  if (a.width != b.width || a.height != b.height) return long(a.width) * a.height + 1;
  long n = 0;
  for (int y = 0; y < a.height; y++)
    for (int x = 0; x < a.width; x++)
      // The pointer sits in the middle of a fresh display; the capture has
      // no sprite for it.
      if (std::abs(x - kWidth / 2) > 32 || std::abs(y - kHeight / 2) > 32)
        n += a.at(x, y) != b.at(x, y);
  return n;
}

// A field of /proc/<pid>/status in KiB, or -1.
inline long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, field.size() + 1, field + ":") == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

// A loopback TCP port, kept from every other process until this test ends:
// the server started on it later binds it all the same, and a busy test
// run cannot hand it to another test before then.
inline int freePort() {
  static std::vector<std::unique_ptr<tcptest::ReservedPort>> held;
  held.push_back(std::make_unique<tcptest::ReservedPort>());
  return held.back()->port();
}

// The password that PasswordConfig stores, and the refusal of a wrong one.
inline const char* const kConfigPassword = "k3y-Of.the_test";
inline const char* const kBadPasswordText =
    "Either the username was not recognised, or the password was incorrect";

// A 0600 file with the classic password in its stored form and the settings
// that offer both the classic and the RA2 types, and the server key beside it.
class PasswordConfig {
 public:
  explicit PasswordConfig(const std::vector<std::string>& extra = {}) {
    path = dir.dir() + "/server.conf";
    std::ofstream out(path);
    out << "Authentication=TvqAuth\nEncryption=PreferOn\nPassword="
        << svr::convertStoredPassword(kConfigPassword, true).c_str() << "\n";
    for (const std::string& line : extra) out << line << "\n";
    out.close();
    chmod(path.c_str(), 0600);
  }
  std::vector<std::string> args() const {
    return {"-tvqconfigfile", path, "RsaPrivateKeyFile=" + dir.dir() + "/private.key",
            "RsaModulusBits=1024"};
  }

  RunProgram dir;
  std::string path;
};

// One RSA key for every 5.0 viewer of the run: making one is slow.
inline std::shared_ptr<crypto::RsaPrivateKey> sharedViewerKey() {
  static std::shared_ptr<crypto::RsaPrivateKey> key = [] {
    class Made : public crypto::RsaPrivateKeyReady {
     public:
      void privateKeyReady(crypto::RsaPrivateKey*) override {}
    } made;
    auto k = std::make_shared<crypto::RsaPrivateKey>();
    k->generate(&made, false);
    return k;
  }();
  return key;
}

// A socket connected to the loopback port, retrying while a server comes
// up; -1 after the time limit.
inline int connectRetrying(int port, int seconds = 60) {
  for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
    try {
      return refviewer::connectTcp("127.0.0.1:" + std::to_string(port), 2000);
    } catch (...) {
      sleepMs(100);
    }
  }
  return -1;
}

// Full updates until the picture is the display's: a server whose agent
// is not there yet shows a placeholder, then resizes (the viewer must have
// asked for desktop-size changes). False when a minute was not enough.
inline bool awaitDesktop(refviewer::Viewer& v, int width = kWidth) {
  for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
    v.requestUpdate(false);
    v.readUntilUpdateEnd();
    if (v.framebuffer().width() == width) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// A 5.0 viewer with `options` (over `fd`) past ServerInit with a full
// picture: "ok", or what ended it.
inline std::string v5Desktop(int fd, const v5client::ClientOptions& options) {
  if (fd < 0) return "no connection";
  refviewer::Viewer viewer(fd, true);
  refviewer::ViewerOptions vo;
  vo.timeoutMs = 60000;
  vo.layer = std::make_shared<v5client::Session>(options);
  try {
    viewer.handshake(vo);
    viewer.setEncodings({refviewer::encoding::kRaw, refviewer::encoding::kDesktopSize});
    return awaitDesktop(viewer) ? "ok" : "no desktop";
  } catch (const std::exception& e) {
    return e.what();
  } catch (const plat::Exception& e) {
    return e.str();
  }
}

// A viewer over `fd` past the handshake with a full picture of the display
// (the server shows a placeholder until the agent is there); null with the
// reason in `error`.
inline std::unique_ptr<refviewer::Viewer> desktopViewer(int fd,
                                                        const refviewer::ViewerOptions& options,
                                                        std::string* error) {
  if (fd < 0) {
    *error = "no connection";
    return nullptr;
  }
  auto v = std::make_unique<refviewer::Viewer>(fd, true);
  try {
    v->handshake(options);
    // The cursor comes as its own shape, not drawn into the picture.
    v->setEncodings({refviewer::encoding::kRaw, refviewer::encoding::kDesktopSize,
                     refviewer::encoding::kCursorWithAlpha, refviewer::encoding::kCursor});
    awaitDesktop(*v);
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  } catch (const plat::Exception& e) {
    *error = e.str();
    return nullptr;
  }
  return v;
}

// `ktvqserver-x11 -virtual` on the display, on loopback, offering None
// unless other security settings are given; the shared copy of the program
// unless another is given.
class Server {
 public:
  // Any display with name(): Xvfb or XorgDummy.
  template <class XDisplay>
  Server(const XDisplay& x, const std::vector<std::string>& extra, int port = freePort(),
         const std::vector<std::string>& security = {"SecurityTypes=None"},
         const std::string& program = {},
         const std::vector<std::pair<std::string, std::string>>& env = {})
      : port_(port) {
    run.env = {{"DISPLAY", x.name()}};
    run.env.insert(run.env.end(), env.begin(), env.end());
    std::vector<std::string> args = {"-virtual", "RfbPort=" + std::to_string(port_), "localhost=1",
                                     "Log=*:stderr:30"};
    args.insert(args.end(), security.begin(), security.end());
    args.insert(args.end(), extra.begin(), extra.end());
    run.start(program.empty() ? serverProgram() : program, args);
  }

  // A connected socket, retrying while the server comes up; -1 after the
  // time limit.
  int connect(int seconds = 60) { return connectRetrying(port_, seconds); }
  // A viewer past the handshake with a full picture of the display (the
  // server shows a placeholder until the agent is there), or null.
  std::unique_ptr<refviewer::Viewer> viewer(bool shared = true, const std::string& password = {}) {
    refviewer::ViewerOptions options;
    options.shared = shared;
    options.timeoutMs = 30000;
    options.password = password;
    return viewer(options);
  }
  std::unique_ptr<refviewer::Viewer> viewer(const refviewer::ViewerOptions& options) {
    std::string error;
    std::unique_ptr<refviewer::Viewer> v = desktopViewer(connect(), options, &error);
    if (!v) ADD_FAILURE() << "viewer: " << error << "\n" << run.err();
    return v;
  }
  // SIGTERM, then the exit code; -3 when it had already ended.
  int terminate() {
    if (run.pid() <= 0) return -3;
    run.signal(SIGTERM);
    return run.wait(60);
  }

  int port() const { return port_; }
  RunProgram run;

 private:
  int port_;
};

}  // namespace qorSvr
