// One authorised key of an account, the text of an `authorizedKeys` line
// ("<base64 SHA-256 key hash>" or "SPKI-SHA-1:<base64>", then optionally a
// space, the label with "\n", "\r", "\ " and "\\" escapes, a space and
// "name=value;..." options, of which "advertize" is known) and the readers of
// such lines and files.
#pragma once

#include <sys/types.h>

#include <vector>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "libs/pubKey/PubkeyRevocationChecker.h"

namespace rdr {
class InStream;
}

namespace pubKey {

struct UserKey;

class AuthorizedKey {
 public:
  // False when the text is not a key line; the entry may then be changed.
  bool parseLine(const char* line);
  // Parses back to the same entry (an absent label comes back empty).
  plat::String formatLine() const;
  // The key's SHA-256 hash; without a label "<user>@<short host name>"
  // (the user alone when it holds an "@", the host alone for no user).
  static AuthorizedKey fromUserKey(const UserKey& key, const char* label, bool advertize);

  plat::MBuf<unsigned char> sha256{0, true};
  plat::MBuf<unsigned char> spki{0, true};
  plat::String label;
  bool advertize = false;
  // Null for keys that need no revocation check (every file key).
  plat::SharedPtr<PubkeyRevocationChecker> revocationChecker;
};

using AuthorizedKeys = std::vector<AuthorizedKey>;

// Longest line, not counting its end.
constexpr int kMaxAuthorizedKeysLine = 255;
// Largest file: a viewer may make the server read it before it has
// authenticated, so a huge file must not hold up the server.
constexpr int kMaxAuthorizedKeysFile = 1 << 20;

// The key lines of a text stream in order; other lines are skipped. A line
// longer than kMaxAuthorizedKeysLine fails the whole stream with
// rdr::StringTooLongException. With `maxBytes`, reading stops after the line
// that reaches it.
AuthorizedKeys readAuthorizedKeys(rdr::InStream& in, int maxBytes = 0);

// The file of an account whose user id is `owner`: it and every directory
// above it must belong to that account or root and be writable by neither
// group nor others, and the file is opened without following a link at its
// name. A missing file throws "<name> file not found"; one larger than
// kMaxAuthorizedKeysFile is refused, and one that grows while it is read is
// read no further than that.
AuthorizedKeys readAuthorizedKeysFile(const char* path, uid_t owner);

}  // namespace pubKey
