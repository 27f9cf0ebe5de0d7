// refviewer: connects to an RFB server, takes a few updates, sends the input
// it is given, saves the picture and prints a one-line summary.
#include <cstdio>
#include <string>

#include "tools/refviewer/ViewerCommand.h"
#include "tools/v5client/CommandLayer.h"

int main(int argc, char** argv) {
  refviewer::ViewerCommand command;
  command.layerFactory = v5client::layerForCommand;
  std::string error;
  if (!command.parse(argc, argv, &error)) {
    fprintf(stderr, "refviewer: %s\n%s\n", error.c_str(), refviewer::ViewerCommand::kUsage);
    return 2;
  }
  return command.run(-1, stdout, stderr);
}
