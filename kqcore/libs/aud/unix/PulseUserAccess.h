// What a server running as root does with a desktop user's sound server: it
// reads the user's cookie and reaches the user's socket only with that user's
// rights, so that no link or file the user controls can make root read or
// connect to anything the user could not.
#pragma once

#include <sys/types.h>

#include "kqcore/base/plat/NonCopyable.h"

namespace aud {

// The desktop user whose sound server is used.
struct PulseOwner {
  uid_t uid;
  gid_t gid;  // kNoGid: the group identity is left as it is
};
inline constexpr gid_t kNoGid = gid_t(-1);

// The account's uid and primary group (kNoGid when it has no account).
PulseOwner pulseOwnerOf(uid_t uid);

// True when this process must act for `owner` with the owner's rights: it
// runs as root and the owner is someone else.
bool actsForOwner(const PulseOwner& owner);

// While it lives, the calling thread's file-system identity is the owner's
// (setfsuid and setfsgid touch this thread only, never the process's other
// threads). Nothing changes when actsForOwner is false.
class PulseFsIdentity : private plat::NonCopyable {
 public:
  explicit PulseFsIdentity(const PulseOwner& owner);
  ~PulseFsIdentity();

 private:
  bool switched_ = false;
  gid_t gid_;
};

// A private in-memory copy of the owner's cookie, read with the owner's
// rights, never through a link, and only from a regular file the owner owns
// (at most 4096 bytes). path() names the copy for the client library.
// PulseException "PulseAudio cookie %s refused: %s" otherwise.
class PulseCookieCopy : private plat::NonCopyable {
 public:
  PulseCookieCopy(const char* path, const PulseOwner& owner);
  ~PulseCookieCopy();

  const char* path() const { return path_; }

 private:
  int fd_ = -1;
  char path_[32] = "";
};

// Nothing when `path` is a socket (not a link) in a directory (not a link)
// that the owner owns; else PulseException "PulseAudio socket %s refused: %s".
void checkPulseSocket(const char* path, const PulseOwner& owner);

}  // namespace aud
