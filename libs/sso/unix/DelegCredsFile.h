// Where delegated credentials go. The cache is written with the account's
// own file-system identity when this process is root, so that a path the
// user prepared (a link, a file of someone else) gains nothing from root's
// rights. A "FILE:" cache is first written into a private directory and
// then copied into the destination through a descriptor opened without
// following links, checked to be the account's own plain file and changed
// (owner, mode, contents) only through that descriptor.
#pragma once

#include <sys/types.h>

#include <functional>

namespace sso {

struct CacheOwner {
  uid_t uid;
  gid_t gid;
};

// `write` fills the cache of the name it is given (a Kerberos cache name).
void saveCredentialCache(const char* name, const CacheOwner& owner,
                         const std::function<void(const char*)>& write);

// While it lives, the calling thread's file-system identity is the
// account's (only when this process is root; setfsuid touches this thread
// alone).
class FsIdentity {
 public:
  explicit FsIdentity(const CacheOwner& owner);
  ~FsIdentity();
  FsIdentity(const FsIdentity&) = delete;
  FsIdentity& operator=(const FsIdentity&) = delete;

 private:
  bool switched_ = false;
};

}  // namespace sso
