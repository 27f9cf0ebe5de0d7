// What a helper of the server must share with it to find its sockets.
#pragma once

namespace backend {

// The path component of the server's per-user directories
// ("/tmp/.<component>-<uid>"), fixed by the server's start-up.
constexpr const char* kServerPathComp = "tvq";

}  // namespace backend
