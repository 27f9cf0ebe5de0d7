/*
 * Decides whether a presented or offered key belongs to a user and turns an accepted key into a
 * session. Keys come through keysFor, which hides a failed fetch behind an empty list, so an
 * unresolvable account looks like one without keys. A match without a revocation checker is
 * authorised at once; one with a checker waits in the sessions map under its connection until the
 * check answers or cancel removes it. The outcome goes to the callback, or to the connection's
 * authClose when revocation stays undecided or the session cannot be made.
 */
#include "libs/pubKey/PubkeyVerifierBase.h"

#include <cstring>
#include <string>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/kqauth/KqauthMessages.h"
#include "kqcore/libs/kqauth/SConn.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "libs/pubKey/UserKey.h"

namespace pubKey {

namespace {

plat::LogSrc baseLog("PubkeyVerifier");

const AuthorizedKeys& noKeys() {
  static const AuthorizedKeys* empty = new AuthorizedKeys;
  return *empty;
}

[[maybe_unused]] const AuthorizedKeys& emptyMadeEarly = noKeys();

bool sameHash(const plat::MBuf<unsigned char>& a, const plat::MBuf<unsigned char>& b) {
  return a.length() == b.length() && std::memcmp(a.data(), b.data(), size_t(a.length())) == 0;
}

}  // namespace

// One verification that waits for its key's revocation check.
class PubkeyVerifierBase::Session : public PubkeyRevocationCheckerCallback {
 public:
  Session(PubkeyVerifierBase* parent, const KeyId& id, const AuthorizedKey& key,
          kqauth::SConn* conn, PubkeyVerifierCallback* callback)
      : parent(parent), id(id), key(key), conn(conn), callback(callback) {}
  ~Session() override = default;

  void revocationResult(const plat::Exception* error) override {
    auto i = parent->sessions.find(conn);
    PLAT_ASSERT(i != parent->sessions.end() && i->second.get() == this);
    // The map holds a reference to this object, and erasing the entry could destroy it; keep holds
    // it to the end, since id and key are passed on by reference. Erasing before the outcome is
    // reported leaves the connection free for a new verify.
    plat::SharedPtr<Session> keep = i->second;
    parent->sessions.erase(i);
    plat::String shown = id.displayText();
    if (!error) {
      parent->authorise(id, key, conn, callback);
    } else if (const auto* close = dynamic_cast<const rfb::ConnClose*>(error)) {
      baseLog.info("Key \"%s\" for user \"%s\" failed revocation check: %s", shown.c_str(),
                   id.user.c_str(), error->str());
      callback->verifyComplete(nullptr, close);
    } else {
      baseLog.error("Failed to check revocation of key \"%s\" for user \"%s\": %s", shown.c_str(),
                    id.user.c_str(), error->str());
      conn->authClose(kqauth::AuthError(kqauth::kqauthText("kqauth_error_auth_error")));
    }
  }

  PubkeyVerifierBase* parent;
  KeyId id;
  AuthorizedKey key;
  kqauth::SConn* conn;
  PubkeyVerifierCallback* callback;
};

PubkeyVerifierBase::PubkeyVerifierBase() = default;

PubkeyVerifierBase::~PubkeyVerifierBase() = default;

// The memo spares a second account look-up for a name within one findKeys: it maps the name to its
// cache key, or to an empty string after a failure, so a failing name is tried once. The returned
// reference points into a map node and survives later insertions into the cache.
const AuthorizedKeys& PubkeyVerifierBase::keysFor(const char* user, KeyCache& cache, Memo* memo) {
  std::string name(user ? user : "");
  if (memo) {
    auto m = memo->find(name);
    if (m != memo->end()) {
      if (m->second.empty()) return noKeys();
      auto c = cache.find(m->second);
      if (c != cache.end()) return c->second;
    }
  }
  try {
    KeyCache::iterator entry = getKeysForUser(name.c_str(), cache);
    if (memo) (*memo)[name] = entry->first;
    return entry->second;
  } catch (const plat::Exception& e) {
    baseLog.debug("Unable to fetch keys for user \"%s\": %s", name.c_str(), e.str());
    if (memo) (*memo)[name] = std::string();
    return noKeys();
  }
}

KeyIdList PubkeyVerifierBase::findKeys(const KeyIdList& offered, const char* user,
                                       KeyCache& cache) {
  Memo memo;
  KeyIdList result;
  for (const KeyIdPtr& id : offered) {
    for (const AuthorizedKey& key : keysFor(id->user.c_str(), cache, &memo)) {
      if (!keyMatches(key, *id)) continue;
      result.push_back(id);
      // One match is enough; without the break, an id that two authorised keys match would be
      // listed twice.
      break;
    }
  }
  if (!user) return result;
  for (const AuthorizedKey& key : keysFor(user, cache, &memo)) {
    if (!key.advertize) continue;
    bool listed = false;
    for (const KeyIdPtr& id : result) {
      if (std::strcmp(id->user.c_str(), user) != 0) continue;
      // Compared by SHA-256 when the authorised key has one, else by SPKI hash. User names are
      // compared as spelled, so the same account under another spelling yields a second entry.
      if (key.sha256.empty() ? sameHash(key.spki, id->spki) : sameHash(key.sha256, id->sha256)) {
        listed = true;
        break;
      }
    }
    if (!listed) result.push_back(KeyIdPtr(new KeyId(KeyId::fromAuthorizedKey(key, user))));
  }
  return result;
}

void PubkeyVerifierBase::verify(kqauth::SConn* conn, const UserKey& presented, KeyCache& cache,
                                PubkeyVerifierCallback* callback) {
  KeyIdList ids;
  addKeyIds(presented, ids, nullptr);
  const AuthorizedKeys& keys = keysFor(presented.user.c_str(), cache, nullptr);
  // The order of the authorised keys decides: the first match settles whether a revocation check
  // is needed, even if a later entry for the same key has no checker.
  for (const AuthorizedKey& key : keys) {
    for (const KeyIdPtr& id : ids) {
      if (!keyMatches(key, *id)) continue;
      if (!key.revocationChecker) {
        baseLog.debug("Bypassing revocation checks for key \"%s\"", id->displayText().c_str());
        authorise(*id, key, conn, callback);
        return;
      }
      plat::SharedPtr<Session> session(new Session(this, *id, key, conn, callback));
      // A connection can have one pending check. emplace does not replace an entry, so a second
      // verify before an answer or a cancel trips the assertion.
      bool inserted = sessions.emplace(conn, session).second;
      PLAT_ASSERT(inserted);
      plat::SharedPtr<PubkeyRevocationChecker> checker = key.revocationChecker;
      checker->check(session.get());
      return;
    }
  }
  baseLog.info("Key \"%s\" not authorised for user \"%s\"", ids[0]->displayText().c_str(),
               presented.user.c_str());
  callback->verifyComplete(nullptr, nullptr);
}

void PubkeyVerifierBase::cancel(kqauth::SConn* conn) {
  sessions.erase(conn);
}

void PubkeyVerifierBase::authorise(const KeyId& id, const AuthorizedKey&, kqauth::SConn* conn,
                                   PubkeyVerifierCallback* callback) {
  baseLog.info("Authorized user \"%s\" with key \"%s\"", id.user.c_str(), id.displayText().c_str());
  std::unique_ptr<kqauth::SSession> session;
  try {
    const std::vector<plat::String>& backends = conn->backends();
    PLAT_ASSERT(!backends.empty());
    session = createSession(id.user.c_str(), backends.front().c_str());
  } catch (const rfb::ConnClose& e) {
    // ConnClose derives from plat::Exception, so it must be caught first. Its own text goes to
    // authClose, while other errors are logged and replaced by a general one.
    conn->authClose(e);
    return;
  } catch (const plat::Exception& e) {
    baseLog.error("Auth error: [%s] %s", e.type(), e.str());
    conn->authClose(kqauth::AuthError(kqauth::kqauthText("kqauth_error_auth_error")));
    return;
  }
  // Outside the try block, so an exception from the callback is not treated as a failure to make
  // the session.
  callback->verifyComplete(std::move(session), nullptr);
}

}  // namespace pubKey
