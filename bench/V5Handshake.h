// One 5.0 handshake between a server connection on the caller's loop and
// the project's 5.0 test client on a thread over the other end of a socket
// pair, shared by the benchmarks that time whole handshakes or logons.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/rfb/LoneSConnection.h"
#include "tools/refviewer/Viewer.h"
#include "tools/v5client/Session.h"

namespace bench {

// Starts `owner`'s connection and runs the loop until the viewer on
// `viewerFd` is past ServerInit or failed (also when the server refused it);
// the viewer's error, empty on success.
inline std::string runV5Handshake(io::FdSelectManager& loop, rfb::LoneV5SConnection& owner,
                                  int viewerFd, const v5client::ClientOptions& options) {
  std::string error;
  std::atomic<bool> done{false};
  owner.conn.start();
  std::thread viewer([&] {
    try {
      refviewer::Viewer v(viewerFd, false);
      refviewer::ViewerOptions vo;
      vo.layer = std::make_shared<v5client::Session>(options);
      v.handshake(vo);
    } catch (std::exception& e) {
      error = e.what();
    } catch (plat::Exception& e) {
      error = e.str();
    }
    done = true;
  });
  bool refused = false;
  while (!done) {
    loop.processEvents(1);
    // A server that refused the viewer keeps its end open until the owner
    // goes: the viewer is told here instead of at its time-out.
    if (!refused && owner.conn.getState() == rfb::SConnection::kClosed) {
      refused = true;
      ::shutdown(viewerFd, SHUT_RDWR);
    }
  }
  viewer.join();
  return error;
}

}  // namespace bench
