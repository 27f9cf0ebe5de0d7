#include "tools/v5client/CommandLayer.h"

#include "tools/refviewer/ViewerError.h"
#include "tools/v5client/Session.h"

namespace v5client {

std::shared_ptr<refviewer::SessionLayer> layerForCommand(const refviewer::ViewerCommand& command) {
  const SuiteInfo* suite = findSuite(command.suite);
  if (!suite)
    throw refviewer::ViewerError(refviewer::ViewerError::Kind::Unsupported,
                                 "unknown cipher suite \"" + command.suite + "\"");
  ClientOptions options;
  options.suites = {suite->id};
  options.versionMajor = command.proto6 ? 6 : 5;
  options.userName = command.userName;
  options.password = command.options.password;
  options.interactive = command.interactive;
  return std::make_shared<Session>(std::move(options));
}

}  // namespace v5client
