// The server's mode as the first word of a helper program's arguments: the
// server starts its agent and its user interface with "user", "service" or
// "virtual" first.
#pragma once

namespace xagent {

// Whether `arg` (null allowed) is one of the three words, exactly.
bool isModeWord(const char* arg);

}  // namespace xagent
