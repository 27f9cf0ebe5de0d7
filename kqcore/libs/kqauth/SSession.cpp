/*
 * Keeps the state of an authenticated session and combines, changes and transfers it. Each further
 * authentication step is merged into the first session, which can narrow the permissions while the
 * list of back-ends grows. serialize and unserialize must agree on field order and limits, since
 * the format carries no tags.
 */
#include "kqcore/libs/kqauth/SSession.h"

#include "kqcore/base/plat/Utf8.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/kqauth/KqauthMessages.h"

namespace kqauth {

namespace {
[[maybe_unused]] const int sSessionRegistered = (registerKqauthMessages(), 0);
}

const char* SSession::lastBackend() const {
  return backends.empty() ? nullptr : backends.back().get();
}

// The first non-empty name stays; back-ends are appended in step order, duplicates included, so
// lastBackend names the latest step.
void SSession::merge(SSession& other) {
  if (user.empty()) user = other.user;
  for (const plat::String& b : other.backends) backends.push_back(b);
}

SSessionWithPerms::SSessionWithPerms(const char* userName, const char* backend,
                                     const Permissions& perms)
    : permissions(perms) {
  user = plat::String(userName);
  if (backend) backends.push_back(plat::String(backend));
}

void SSessionWithPerms::merge(SSession& other) {
  SSession::merge(other);
  // A session without permissions adds only its name and back-ends.
  auto* o = dynamic_cast<SSessionWithPerms*>(&other);
  if (!o) return;
  permissions.restrictTo(o->permissions);
  alwaysQuery = alwaysQuery || o->alwaysQuery;
  o->transferredOut = true;
}

const char* SSessionWithPerms::getUserName() const {
  if (!user.empty()) return user.get();
  return kqauthText("kqauth_anonymous_session");
}

void SSessionWithPerms::setPermissions(const Permissions& perms) {
  // Copied before the assignment, as the callback is given the old value.
  Permissions previous(permissions);
  permissions = perms;
  if (callback) callback->permissionsChanged(this, previous);
}

void SSessionWithPerms::serialize(rdr::OutStream& out) const {
  const char* name = user.c_str();
  int len = plat::strLen(name);
  // The reader takes at most this many bytes, so a longer name is cut here.
  if (len > int(kMaxUserName)) len = int(kMaxUserName);
  out.writeU32(uint32_t(len));
  out.writeBytes(name, len);
  out.writeString8(permissions.toString());
  out.writeU8(alwaysQuery ? 1 : 0);
  // The count has to fit one byte: of 300 back-ends the first 255 are written.
  int n = int(backends.size()) > 255 ? 255 : int(backends.size());
  out.writeU8(uint8_t(n));
  for (int i = 0; i < n; i++) out.writeString8(backends[size_t(i)].c_str());
}

void SSessionWithPerms::unserialize(rdr::InStream& in) {
  plat::String name = in.readString(kMaxUserName, true);
  plat::String perms = in.readString8(false);
  // Everything is read into locals first, so a read that throws leaves the session as it was.
  Permissions p;
  p.parse(perms.c_str());
  bool always = in.readU8() != 0;
  int n = in.readU8();
  std::vector<plat::String> names;
  for (int i = 0; i < n; i++) names.push_back(in.readString8(true));
  user = std::move(name);
  permissions = p;
  alwaysQuery = always;
  // Appended to the back-ends already there, whereas the other fields are replaced.
  for (plat::String& b : names) backends.push_back(std::move(b));
}

SSessionAnonFactory& SSessionAnonFactory::instance() {
  // Never deleted, so the reference stays valid during static destruction too.
  static SSessionAnonFactory* f = new SSessionAnonFactory;
  return *f;
}

std::unique_ptr<SSession> SSessionAnonFactory::create(const char* backend) {
  return std::make_unique<SSessionWithPerms>("", backend, Permissions("d"));
}

}  // namespace kqauth
