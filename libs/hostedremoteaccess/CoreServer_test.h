// A real RFB server for a test core: a fake desktop and anonymous sessions
// over the None security type, on the test's loop.
#pragma once

#include <memory>

#include "kqcore/libs/svr/ServerFixture_test.h"
#include "libs/score/TestCore_test.h"

namespace hostedremoteaccess::test {

template <class Sessions = svr::test::TestSessions>
struct CoreServer {
  // Makes the server and puts it in `core`.
  void start(score::TestCore& core) {
    kqauth::test::useEnglishAndAllLetters();
    registry.secTypes = {1};
    server =
        std::make_unique<svr::SServerRfb>("desk", &desktop, &registry, nullptr, nullptr, false);
    core.server = server.get();
  }

  svr::test::FakeDesktop desktop;
  Sessions sessions;
  rfbsec::SSecTypeFactoryMgr registry;
  rfbsec::SSecTypeNoneFactory none{&registry, &sessions};
  std::unique_ptr<svr::SServerRfb> server;
};

}  // namespace hostedremoteaccess::test
