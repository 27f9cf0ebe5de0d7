// The authenticated session: who is connected, which back-ends vouched for
// it and, with permissions, what the viewer may do. Chained authentication
// steps merge into one session; a transferred connection carries it along.
#pragma once

#include <memory>
#include <vector>

#include "kqcore/base/plat/String.h"
#include "kqcore/libs/kqauth/Permissions.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace kqauth {

class SSession {
 public:
  SSession() = default;
  SSession(const SSession&) = delete;
  SSession& operator=(const SSession&) = delete;
  virtual ~SSession() = default;
  virtual bool isAuthorised() const = 0;
  // Folds a later authentication step into this session.
  virtual void merge(SSession& other);
  virtual const char* getUserName() const { return user.get(); }
  virtual void unserialize(rdr::InStream&) {}
  virtual void serialize(rdr::OutStream&) const {}

  const std::vector<plat::String>& getBackends() const noexcept { return backends; }
  // The last back-end, or null.
  const char* lastBackend() const;

 protected:
  plat::String user;
  std::vector<plat::String> backends;
};

class SSessionWithPerms : public SSession {
 public:
  class Callback {
   public:
    virtual void permissionsChanged(SSessionWithPerms* session, const Permissions& previous) = 0;
    virtual ~Callback() = default;
  };

  SSessionWithPerms(const char* userName, const char* backend, const Permissions& perms);
  ~SSessionWithPerms() override = default;
  bool isAuthorised() const override { return permissions.anyGranted(); }
  void merge(SSession& other) override;
  // "(anonymous)" in the active language for an empty name.
  const char* getUserName() const override;
  // u32 user name (at most 1024 bytes), u8 permission text, u8 alwaysQuery,
  // u8 back-end count and U8-length names.
  void unserialize(rdr::InStream& in) override;
  void serialize(rdr::OutStream& out) const override;

  const Permissions& getPermissions() const noexcept { return permissions; }
  // Replaces the permissions and tells the callback, also when unchanged.
  void setPermissions(const Permissions& perms);
  const char* getRole() const noexcept { return role.get(); }
  void setRole(const char* r) { role = plat::String(r); }
  bool getAlwaysQuery() const noexcept { return alwaysQuery; }
  void setAlwaysQuery(bool on) noexcept { alwaysQuery = on; }
  bool getTransferredOut() const noexcept { return transferredOut; }
  void setTransferredOut(bool on) noexcept { transferredOut = on; }
  Callback* getCallback() const noexcept { return callback; }
  void setCallback(Callback* cb) noexcept { callback = cb; }

  static constexpr unsigned kMaxUserName = 1024;

 protected:
  plat::String role;
  bool alwaysQuery = false;
  bool transferredOut = false;
  Permissions permissions;
  Callback* callback = nullptr;
};

class SSessionNoneFactory {
 public:
  virtual std::unique_ptr<SSession> create(const char* backend) = 0;
  virtual ~SSessionNoneFactory() = default;
};

// Anonymous sessions with the permissions "d".
class SSessionAnonFactory : public SSessionNoneFactory {
 public:
  static SSessionAnonFactory& instance();
  std::unique_ptr<SSession> create(const char* backend) override;
};

}  // namespace kqauth
