/*
 * Turns authorizedKeys text into AuthorizedKey entries and back. readAuthorizedKeysFile checks the
 * directories, opens the file, checks the open descriptor and passes the stream to
 * readAuthorizedKeys, which gives each line to parseLine and keeps the entries that parse. A
 * parsed entry holds exactly one of sha256 and spki, and formatLine relies on this when it decides
 * whether to write the prefix.
 */
#include "libs/pubKey/AuthorizedKey.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "kqcore/base/os/SystemFacts.h"
#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/FdInStream.h"
#include "kqcore/base/rdr/InStream.h"
#include "libs/pubKey/KeyId.h"
#include "libs/pubKey/UserKey.h"

namespace pubKey {

namespace {

const char kSpkiPrefix[] = "SPKI-SHA-1:";

// -1 when the word is no boolean; an empty word means true.
int parseBool(const std::string& word) {
  for (const char* t : {"", "1", "on", "true", "yes"})
    if (strcasecmp(word.c_str(), t) == 0) return 1;
  for (const char* f : {"0", "off", "false", "no"})
    if (strcasecmp(word.c_str(), f) == 0) return 0;
  return -1;
}

// Replaces `out` only when the text decodes to exactly `length` bytes, so a failed call leaves it
// as it was.
bool decodeExact(const std::string& text, int length, plat::MBuf<unsigned char>& out) {
  plat::MBuf<unsigned char> bytes(0, true);
  if (text.empty() || !plat::base64Decode(text.c_str(), &bytes) || bytes.length() != length)
    return false;
  out = std::move(bytes);
  return true;
}

// Later pairs win, so "advertize=On;advertize=0" ends as false, while a value that is no boolean
// keeps the earlier setting. Unknown names are passed over.
void parseOptions(const std::string& options, bool& advertize) {
  size_t pos = 0;
  while (pos < options.size()) {
    size_t eq = options.find('=', pos);
    if (eq == std::string::npos) return;
    size_t semi = options.find(';', eq + 1);
    std::string name = options.substr(pos, eq - pos);
    std::string value =
        options.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
    if (strcasecmp(name.c_str(), "advertize") == 0) {
      int b = parseBool(value);
      if (b >= 0) advertize = b == 1;
    }
    if (semi == std::string::npos) return;
    pos = semi + 1;
  }
}

void appendEscaped(plat::DString& out, const char* text) {
  for (const char* p = text; *p; p++) {
    switch (*p) {
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case ' ':
        out.append("\\ ");
        break;
      case '\\':
        out.append("\\\\");
        break;
      default:
        out.append(p, 1);
    }
  }
}

const char* lastComponent(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

[[noreturn]] void throwNotFound(const char* path) {
  throw plat::Exception(0, "%s file not found", lastComponent(path));
}

}  // namespace

bool AuthorizedKey::parseLine(const char* line) {
  std::string text(line ? line : "");
  // Without a space this is npos, and substr(0, npos) then takes the whole line as the
  // fingerprint.
  size_t space = text.find(' ');
  std::string fingerprint = text.substr(0, space);
  std::string labelText;
  std::string options;
  if (space != std::string::npos) {
    size_t i = space + 1;
    // An escaped space is consumed together with its backslash, so only a bare space ends the
    // label. Two spaces after the hash therefore mean an empty label followed by options.
    for (; i < text.size() && text[i] != ' '; i++) {
      if (text[i] != '\\') {
        labelText += text[i];
        continue;
      }
      if (++i >= text.size()) return false;
      switch (text[i]) {
        case 'n':
          labelText += '\n';
          break;
        case 'r':
          labelText += '\r';
          break;
        case ' ':
          labelText += ' ';
          break;
        case '\\':
          labelText += '\\';
          break;
        default:
          return false;
      }
    }
    if (i < text.size()) options = text.substr(i + 1);
  }
  // Both are cleared first, so that an entry used for a second line cannot end up with a hash of
  // each kind.
  sha256.assign(nullptr, 0);
  spki.assign(nullptr, 0);
  if (fingerprint.rfind(kSpkiPrefix, 0) == 0) {
    // sizeof counts the closing zero byte; one less gives the 11 characters of the prefix.
    if (!decodeExact(fingerprint.substr(sizeof kSpkiPrefix - 1), kSpkiSha1Bytes, spki))
      return false;
  } else if (!decodeExact(fingerprint, kSha256HashBytes, sha256)) {
    return false;
  }
  // A line with no space leaves the label null, while a space with nothing after it gives an empty
  // label.
  label = space == std::string::npos ? plat::String() : plat::String(labelText.c_str());
  advertize = false;
  parseOptions(options, advertize);
  return true;
}

plat::String AuthorizedKey::formatLine() const {
  plat::DString out;
  if (!sha256.empty()) {
    out.append(plat::base64Encode(sha256.length(), sha256.data()).c_str());
  } else {
    out.append(kSpkiPrefix);
    out.append(plat::base64Encode(spki.length(), spki.data()).c_str());
  }
  // Written even for an empty label, because the options must come after a second space: "<hash>
  // advertize=true". With one space they would be read back as the label.
  out.append(" ");
  appendEscaped(out, label.c_str());
  if (advertize) out.append(" advertize=true");
  return plat::String(out.c_str());
}

AuthorizedKey AuthorizedKey::fromUserKey(const UserKey& key, const char* label, bool advertize) {
  AuthorizedKey entry;
  entry.sha256 = KeyId::fromUserKey(key, kKeySha256).sha256;
  if (label) {
    entry.label = plat::String(label);
  } else {
    const char* user = key.user.c_str();
    plat::String host = os::getShortHostName();
    if (!*user)
      entry.label = host;
    else if (std::strchr(user, '@'))
      entry.label = plat::String(user);
    else
      entry.label = plat::String::format("%s@%s", user, host.c_str());
  }
  entry.advertize = advertize;
  return entry;
}

AuthorizedKeys readAuthorizedKeys(rdr::InStream& in, int maxBytes) {
  AuthorizedKeys keys;
  plat::DString line;
  // The budget counts from where the stream stands on entry, not from its beginning.
  const int start = in.pos();
  while (maxBytes <= 0 || in.pos() - start < maxBytes) {
    try {
      in.readLine(line, kMaxAuthorizedKeysLine, nullptr, true);
    } catch (rdr::EndOfStream&) {
      // Running out of input is the normal end and keeps the entries read so far. Other
      // exceptions, such as the one for an overlong line, go to the caller and the list is lost.
      break;
    } catch (rdr::EndOfMsg&) {
      break;
    }
    AuthorizedKey entry;
    if (entry.parseLine(line.c_str())) keys.push_back(std::move(entry));
  }
  return keys;
}

AuthorizedKeys readAuthorizedKeysFile(const char* path, uid_t owner) {
  const std::set<uid_t> trusted{0, owner};
  plat::String dir(path);
  char* slash = std::strrchr(dir.data(), '/');
  if (!slash || path[0] != '/') throw plat::Exception(0, "%s: not an absolute path", path);
  // Cuts off the file name but keeps a leading root slash: "/a/keys" becomes "/a", and "/keys"
  // becomes "/" instead of an empty string.
  slash[slash == dir.data() ? 1 : 0] = '\0';
  try {
    plat::checkPathTrusted(dir.c_str(), trusted);
  } catch (const plat::SystemException& e) {
    if (e.getErrno() == ENOENT || e.getErrno() == ENOTDIR) throwNotFound(path);
    throw;
  }
  // O_NOFOLLOW makes a link at the name fail with ELOOP. O_NONBLOCK keeps the open from waiting
  // for a writer when the name is a FIFO, which the type check below then refuses.
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) throwNotFound(path);
    if (err == ELOOP) throw plat::Exception(0, "%s: is a link", path);
    throw plat::SystemExceptionFmt("open(%s)", err, path);
  }
  // Made before the checks that throw, since none of them closes fd itself.
  rdr::FdInStreamOwn in(fd);
  struct stat st;
  // Examines the open descriptor, so the checks apply to the file that is read even if the name is
  // replaced meanwhile.
  if (fstat(fd, &st) != 0) throw plat::SystemExceptionFmt("fstat(%s)", errno, path);
  if (!S_ISREG(st.st_mode)) throw plat::Exception(0, "%s: not a regular file", path);
  // 022 covers the write bits of group and others: 0644 passes, 0664 and 0646 do not.
  if (!trusted.count(st.st_uid) || (st.st_mode & 022))
    throw plat::Exception(0, "%s: permissions are not restrictive enough", path);
  if (st.st_size > kMaxAuthorizedKeysFile)
    throw plat::Exception(0, "%s: larger than %d bytes", path, kMaxAuthorizedKeysFile);
  // Reads block from here on: the descriptor is a plain file.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return readAuthorizedKeys(in, kMaxAuthorizedKeysFile);
}

}  // namespace pubKey
