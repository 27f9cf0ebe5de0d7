// The helper program's interactive mode: one PAM conversation over the
// descriptor it is given, whose prompts go to the server as element lists
// and whose answers come back as response lists; it ends when the server
// closes the channel.
#pragma once

namespace pamhelper {

// Runs the conversation on `fd` (owned); the exit status: 0 once a result
// was sent, 1 when the channel broke first.
int runItcPamHelper(int fd);

}  // namespace pamhelper
