/*
 * Turns the parsed command line into a session that offers a single cipher suite, reporting an
 * unknown suite name or an unusable key file as a ViewerError. Settings from a cloud peer are
 * applied last, over the finished options.
 */
#include "tools/v5client/CommandLayer.h"

#include "tools/refviewer/ViewerError.h"
#include "tools/v5client/CloudOptions.h"
#include "tools/v5client/Session.h"

namespace v5client {

std::shared_ptr<refviewer::SessionLayer> layerForCommand(const refviewer::ViewerCommand& command) {
  const SuiteInfo* suite = findSuite(command.suite);
  if (!suite)
    throw refviewer::ViewerError(refviewer::ViewerError::Kind::Unsupported,
                                 "unknown cipher suite \"" + command.suite + "\"");
  ClientOptions options;
  // Must be set before useCloudPeer, which inspects this list and replaces it when the named suite
  // is not a PSK one.
  options.suites = {suite->id};
  options.versionMajor = command.proto6 ? 6 : 5;
  options.userName = command.userName;
  options.password = command.options.password;
  options.kerberos = command.kerberos;
  options.interactive = command.interactive;
  if (!command.pubkeyFile.empty()) {
    try {
      options.pubkey = std::make_shared<PubkeySigner>(command.pubkeyFile, command.pubkeyCertFile);
    } catch (const std::runtime_error& e) {
      // Rethrown as the command's own error type, with the file named.
      throw refviewer::ViewerError(refviewer::ViewerError::Kind::Unsupported,
                                   "-pubkey " + command.pubkeyFile + ": " + e.what());
    }
  }
  // Over a brokered connection: the keys of the two offers.
  if (command.cloudPeer) useCloudPeer(*command.cloudPeer, options);
  return std::make_shared<Session>(std::move(options));
}

}  // namespace v5client
