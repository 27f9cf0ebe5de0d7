// The description of one child program, copied whole by the launchers.
#pragma once

#include <cstddef>
#include <set>
#include <utility>
#include <vector>

#include "kqcore/base/plat/String.h"

namespace os {

struct LaunchParams {
  // args[0] is the program path: absolute, or found through PATH with
  // searchPath.
  std::vector<plat::String> args;
  // Detach level: 0 the launcher waits for the child when destroyed; 1 it
  // hands it to the background reaper; 2 double fork into a session of its
  // own, reaped by init.
  int dl = 0;
  // Obtain root through the elevation command when not running as root.
  bool elevate = false;
  // Text for the elevation window's title (may be null).
  plat::String elevateTitle;
  // Appended by the launch-pipe launchers after their own arguments.
  std::vector<plat::String> trailingArgs;
  // Indexes into trailingArgs of secret ones; they become marks in
  // secretArgs when the trailing arguments join args.
  std::set<size_t> secretTrailingArgs;
  // Nonzero: start through the set-uid helper, which runs the child as this
  // uid. Requires running as root (real and effective). The helper program
  // must take "-setuidhelper UID" first (os::SetuidHelper).
  unsigned setuidUid = 0;
  // The helper is this executable (true) or args[0] itself.
  bool setuidHelperIsSelf = true;
  // Variables set in the child (they override inherited ones).
  plat::StringMap env;
  // Inherited variables the child does not get.
  std::vector<plat::String> unsetEnv;
  // The child inherits nothing of the environment.
  bool clearEnv = false;
  // 0 or more: the child closes every descriptor from this number up after
  // the descriptor map is applied.
  int closeFrom = -1;
  // Child descriptors that receive the launch-pipe socket.
  std::vector<int> pipeFds{0, 1};
  // The launch-pipe launcher does not append the socket's number.
  bool noFdArg = false;
  bool searchPath = false;
  // Indexes into args of arguments that carry secrets (passwords, tokens):
  // they are shown as "<redacted>" wherever a command line is logged, and
  // reach the child through an inherited pipe, not its argument vector
  // (LaunchSecrets.h). The launcher keeps the marks through its rewrites.
  std::set<size_t> secretArgs;

  // Appends an argument; a secret one is marked.
  void addArg(const char* arg, bool secret = false) {
    if (secret) secretArgs.insert(args.size());
    args.emplace_back(arg);
  }
  bool isSecret(size_t index) const { return secretArgs.count(index) != 0; }
  // Appends a trailing argument; a secret one is marked.
  void addTrailingArg(const char* arg, bool secret = false) {
    if (secret) secretTrailingArgs.insert(trailingArgs.size());
    trailingArgs.emplace_back(arg);
  }
  // Moves trailingArgs to the end of args, with their secret marks, and
  // empties them.
  void appendTrailingArgs() {
    for (size_t k = 0; k < trailingArgs.size(); k++) {
      if (secretTrailingArgs.count(k)) secretArgs.insert(args.size());
      args.push_back(std::move(trailingArgs[k]));
    }
    trailingArgs.clear();
    secretTrailingArgs.clear();
  }
};

}  // namespace os
