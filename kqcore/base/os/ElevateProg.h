// Rewriting a child's argument vector so that it starts with root privilege:
// the command of `ElevateCmd` when set; else pkexec when a session bus is
// present; else sudo or su inside a terminal emulator window where the user
// types the password. The launcher calls it when `elevate` is set and the
// effective uid is not 0.
#pragma once

#include <vector>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace os {

// `ElevateCmd` (string, "", advanced) and `ElevateCmdSingleArg` (bool,
// false, advanced).
plat::StringParameter& elevateCmdParam();
plat::BoolParameter& elevateCmdSingleArgParam();

// Rewrites `args` in place; `title` (may be null) goes into the terminal
// window's title. `secret`, when given, runs parallel to `args` and is
// rewritten with it: an argument that carries a secret argument (the
// shell-quoted command) is secret too. Files such as /etc/redhat-release
// and the distribution are read under `root` (null: the real root); the
// programs are found through PATH. Throws plat::Exception "Elevation not
// supported: no su or sudo found" / "... no terminal found", and "ElevateCmd
// must begin with an absolute path" for a relative `ElevateCmd`.
void getElevateProg(std::vector<plat::String>& args, const char* title,
                    std::vector<bool>* secret = nullptr, const char* root = nullptr);

// The arguments, each in single quotes (a quote inside becomes '\''),
// separated by single blanks: one argument for "su -c" and friends.
plat::String shellQuoteCommand(const std::vector<plat::String>& args);

}  // namespace os
