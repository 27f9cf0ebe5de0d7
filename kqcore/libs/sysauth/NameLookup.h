// Answers about one authenticated user for the principal list: is a name
// this user, is the user in a group, is the user the account the server
// runs as.
#pragma once

#include <memory>

#include "kqcore/base/os/User.h"
#include "kqcore/base/plat/String.h"

namespace plat {
class BoolParameter;
}

namespace sysauth {

class NameLookup {
 public:
  virtual ~NameLookup() = default;
  virtual bool isMemberOfGroup(const char* group) = 0;
  virtual bool isUser(const char* name) = 0;
  virtual bool isProcessUser() = 0;
};

// Knows only the name: it and its part before "@" match; no groups.
class NameLookupBasic : public NameLookup {
 public:
  explicit NameLookupBasic(const char* user);
  bool isMemberOfGroup(const char*) override { return false; }
  bool isUser(const char* name) override;
  bool isProcessUser() override { return false; }

 private:
  plat::String user_;
};

// The account of that name; names are compared by user id. A missing
// account throws.
class NameLookupUnix : public NameLookup {
 public:
  explicit NameLookupUnix(const char* user);
  bool isMemberOfGroup(const char* group) override;
  bool isUser(const char* name) override;
  bool isProcessUser() override { return processUser_; }
  // The account the name resolved to.
  const os::UserInfo& account() const noexcept { return account_; }

 protected:
  // For subclasses that find the account themselves, then call init.
  NameLookupUnix() = default;
  void init();

  os::UserInfo account_;

 private:
  bool processUser_ = false;
  std::unique_ptr<os::UserGroups> groups_;
};

// As NameLookupUnix, trying "DOMAIN\user" and "user" forms of a name that
// has no account.
class NameLookupMangled : public NameLookupUnix {
 public:
  explicit NameLookupMangled(const char* user);
};

// `BasicNameSearch`.
plat::BoolParameter& basicNameSearchParam();

// NameLookupMangled, falling back to NameLookupBasic, with `BasicNameSearch`;
// else NameLookupUnix (whose failure propagates).
std::unique_ptr<NameLookup> createNameLookup(const char* user);

}  // namespace sysauth
