// The helper programs' channels. With the first byte's bit 0 clear the root
// coprocess reads the input as the server's requests (see FuzzIpc.h for the
// form): the key requests, and relayed security phases started by "SecIpc"
// under the phase names listed below, over a key of its own made once. The
// password and account checks are left out: they run PAM for real and a
// refused check is made to take seconds. With bit 0 set the server has a
// password check under way on a PAM helper's channel and reads the input as
// the helper's answers.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "app/ktvqrootcoproc/RootCoprocess.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/FuzzIpc.h"
#include "fuzz/FuzzKeys.h"
#include "kqcore/base/crypto/Settings.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfbenc/Encoder.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"

namespace {

const char* const kRootRequests[] = {"GetPublicKey", "GeneratePrivateKey", "SecIpc", "SecIpc1",
                                     "SecIpc2"};
const char* const kHelperAnswers[] = {"UpcPamResult", "UacPamResult"};

// The coprocess's key file, in a directory of this run's own that goes
// with it.
const std::string& keyFile() {
  static const std::string path = [] {
    static char dir[] = "/tmp/kq-helpers-fuzz-XXXXXX";
    if (!mkdtemp(dir)) abort();
    atexit([] {
      unlink((std::string(dir) + "/key").c_str());
      rmdir(dir);
    });
    fuzz::fixedRandom();
    crypto::setRsaModulusBits(1024);
    // As the coprocess program starts.
    loc::Localize::instance().init({});
    rfb::registerAllEncoders();
    rfb::registerSProtoFactories(false);
    return std::string(dir) + "/key";
  }();
  return path;
}

struct Answered : sysauth::UpcIpc::ResultCallback {
  void resultArrived(sysauth::UpcIpc* check) override {
    plat::String user;
    fuzz::refusalIsFine([&] { check->takeResult(user); });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static io::FdSelectManager* mgr = new io::FdSelectManager;
  if (size == 0) return 0;
  fuzz::QuietChannel quiet;
  if (data[0] & 1) {
    fuzz::ChannelPeer helper("PamHelper");
    io::MsgIpc channel(&quiet, "PamHelper");
    channel.ioAccept(new io::FdIo(helper.near(), true, false));
    Answered answered;
    sysauth::UpcIpc upc(&channel, "UpcPam");
    sysauth::UpcIpc uac(&channel, "UacPam");
    upc.startRequest(plat::String("alice"), "secret", &answered);
    uac.startRequest(plat::String("alice"), "", &answered);
    helper.writeMessages(*mgr, kHelperAnswers, std::size(kHelperAnswers), data + 1, size - 1);
    upc.withdraw(&answered);
    uac.withdraw(&answered);
  } else {
    fuzz::ChannelPeer server("root");
    io::MsgIpc channel(&quiet, "root");
    channel.ioAccept(new io::FdIo(server.near(), true, false));
    coproc::RootCoprocess coprocess(&channel, keyFile().c_str(), mgr);
    server.writeMessages(*mgr, kRootRequests, std::size(kRootRequests), data + 1, size - 1);
  }
  for (int i = 0; i < 3; i++) mgr->processEvents(0);
  return 0;
}
