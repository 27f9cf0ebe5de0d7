// The 5.0 layer for the refviewer program's -proto 5.0.
#pragma once

#include <memory>

#include "tools/refviewer/ViewerCommand.h"

namespace v5client {

// A session offering the command's -suite with its -user and password (and
// its -pubkey key for the public-key method);
// an unknown suite name throws refviewer::ViewerError.
std::shared_ptr<refviewer::SessionLayer> layerForCommand(const refviewer::ViewerCommand& command);

}  // namespace v5client
