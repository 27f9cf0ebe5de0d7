// The log sources of the file operations: "SFopsConnProcess" for the
// server's side, "Fops" for the lines the helpers send on their channels.
#pragma once

namespace io {
class LogSrcViaIpc;
}
namespace plat {
class LogSrc;
}

namespace fops {

plat::LogSrc& connProcessLog();
io::LogSrcViaIpc& helperLog();

}  // namespace fops
