// The agent program's parameters: `_AgentExe` (the program, beside the
// server executable) and `_AgentArgs` (extra arguments, split like a
// command line).
#pragma once

#include <vector>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace svr {

plat::StringParameter& agentExeParam();
plat::StringParameter& agentArgsParam();

// The absolute path of `_AgentExe` inside `dir` (the server executable's
// directory). A name with "/" or ".." is refused, so the setting cannot
// reach outside that directory; so is a program that is not there
// ("%s does not exist or is not executable"). Run as root, the program
// must pass checkAgentExeTrusted.
plat::String resolveAgentExe(const char* dir);

// As root: the program and every directory above it belong to root and
// are writable by nobody else. Throws plat::Exception otherwise; does
// nothing for other users.
void checkAgentExeTrusted(const char* path);

// Appends the words of `_AgentArgs`.
void addAgentArgs(std::vector<plat::String>& args);

}  // namespace svr
