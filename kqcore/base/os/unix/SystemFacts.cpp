/*
 * Collects facts about the machine, such as host names, chassis, kernel, architecture and Linux
 * distribution, and wraps changes to the environment. Functions with a root parameter read the
 * same files below that directory, with null meaning the running system. File access goes through
 * helpers that turn a missing or unreadable file into a null string or false, so callers fall
 * through to the next source instead of handling exceptions. KEY=value files share one line
 * parser, readEnvFileLine(), whose exception at the end of the file ends the walk.
 */
#include "kqcore/base/os/SystemFacts.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kqcore/base/os/DirEnum.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/FileInStream.h"

namespace os {

namespace {

constexpr const char* kDistros[] = {
    "SuSE",     "debian",      "fedora",     "redhat",    "centos",
    "mandrake", "mandriva",    "rocks",      "slackware", "yellowdog",
    "gentoo",   "UnitedLinux", "turbolinux", "arch",      "mageia",
};

// Trailing slashes are dropped because path starts with one: "/mnt/" and "/etc" give "/mnt/etc",
// and a root of "/" gives "/etc".
std::string rooted(const char* root, const char* path) {
  std::string p = root ? root : "";
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p + path;
}

// The stream over a file, or null when it cannot be opened.
std::unique_ptr<rdr::FileInStream> openFile(const char* path) {
  try {
    return std::make_unique<rdr::FileInStream>(path);
  } catch (plat::Exception&) {
    return nullptr;
  }
}

// The first line of a file, or null.
plat::String firstLine(const char* path, int maxLength = 0) {
  auto in = openFile(path);
  if (!in) return plat::String();
  try {
    plat::DString line;
    in->readLine(line, maxLength, nullptr, false);
    return plat::String(line.c_str());
  } catch (plat::Exception&) {
    return plat::String();
  }
}

// Calls fn(key, value) for each line until it returns true; true then.
template <typename Fn>
bool forEachEnvLine(const char* path, Fn fn) {
  auto in = openFile(path);
  if (!in) return false;
  try {
    for (;;) {
      plat::String key;
      plat::String value = readEnvFileLine(*in, &key);
      if (fn(key, value)) return true;
    }
  } catch (plat::Exception&) {
    // The end of the file (or a read error) ends the walk.
  }
  return false;
}

}  // namespace

plat::String getShortHostName() {
  char buf[257];
  if (gethostname(buf, sizeof buf) != 0) buf[0] = '\0';
  // gethostname() may leave a name that was cut short without its NUL.
  buf[sizeof buf - 1] = '\0';
  // Keeps what stands before the first dot, so "web1.lan" becomes "web1"; a name without a dot
  // stays whole.
  buf[strcspn(buf, ".")] = '\0';
  return plat::String(buf);
}

plat::String getFullHostName() {
  char host[257];
  if (gethostname(host, sizeof host) != 0) host[0] = '\0';
  host[sizeof host - 1] = '\0';
  // A name with a dot counts as complete, which saves a resolver lookup that may be slow.
  if (strchr(host, '.') || !host[0]) return plat::String(host);
  struct addrinfo hints {};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo() from repeating each address for every type.
  hints.ai_socktype = SOCK_DGRAM;
  char service[16];
  snprintf(service, sizeof service, "%d", 0);
  struct addrinfo* res = nullptr;
  // The plain host name is the answer if the lookup fails or yields no canonical name.
  plat::String out(host);
  if (getaddrinfo(host, service, &hints, &res) == 0) {
    if (res && res->ai_canonname) out = plat::String(res->ai_canonname);
    freeaddrinfo(res);
  }
  return out;
}

plat::String getPrettyHostName(const char* root) {
  plat::String pretty;
  forEachEnvLine(rooted(root, "/etc/machine-info").c_str(),
                 [&](const plat::String& key, const plat::String& value) {
                   if (!(key == "PRETTY_HOSTNAME")) return false;
                   pretty = value;
                   return true;
                 });
  // A missing file, a missing key and an empty value all lead to the short host name.
  if (!pretty.empty()) return pretty;
  return getShortHostName();
}

plat::String getProductName(const char* root) {
  plat::String name = firstLine(rooted(root, "/sys/devices/virtual/dmi/id/product_name").c_str());
  return name.empty() ? plat::String() : name;
}

// The result is a string literal that nobody frees. Numbers not listed, such as 17, give null.
const char* chassisClass(int type) {
  switch (type) {
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 15:
    case 16:
    case 24:
      return "DESKTOP";
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 14:
      return "LAPTOP";
    case 13:
      return "ALL_IN_ONE";
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
    case 23:
    case 25:
      return "RACK";
    default:
      return nullptr;
  }
}

const char* readChassisType(const char* root) {
  plat::String line = firstLine(rooted(root, "/sys/devices/virtual/dmi/id/chassis_type").c_str());
  if (line.empty()) return nullptr;
  char* end = nullptr;
  errno = 0;
  long type = strtol(line.c_str(), &end, 10);
  // The whole line must be a number: "10" gives "LAPTOP", while "10x" gives null.
  if (errno != 0 || end == line.c_str() || *end != '\0') return nullptr;
  return type >= 3 && type <= 25 ? chassisClass(int(type)) : nullptr;
}

const char* getChassisType() {
  // Read once, on the first call; the answer, null included, is kept for the life of the process.
  static const char* type = readChassisType(nullptr);
  return type;
}

// Cuts the release at the first dash: "6.1.0-13-amd64" gives "Linux 6.1.0". A null release leaves
// nothing after "Linux ".
plat::String osNameForRelease(const char* release) {
  std::string r = release ? release : "";
  size_t dash = r.find('-');
  if (dash != std::string::npos) r.resize(dash);
  return plat::String::format("Linux %s", r.c_str());
}

plat::String getOsName() {
  struct utsname u;
  // On failure the error text takes the place of the name, so the caller has something to show.
  if (uname(&u) != 0) return plat::String(plat::SystemException("uname", errno).str());
  return osNameForRelease(u.release);
}

const char* getArchName(char* buf, int size) {
  if (size <= 0) return buf;
  // bufAppend() adds to what is there, so the buffer must start as an empty string.
  buf[0] = '\0';
  struct utsname u;
  if (uname(&u) != 0) {
    plat::bufAppend(buf, size, plat::SystemException("uname", errno).str());
    return buf;
  }
  const char* m = u.machine;
  const char* arch = m;
  // Maps the kernel's machine names to the package-style ones: "i686" has '6' as its second
  // character and "86" after it, and becomes "i386". Names not matched are passed on unchanged.
  if (strcmp(m, "x86_64") == 0)
    arch = "amd64";
  else if (strcmp(m, "aarch64") == 0)
    arch = "arm64";
  else if (m[0] == 'i' && m[1] >= '3' && m[1] <= '6' && strcmp(m + 2, "86") == 0)
    arch = "i386";
  plat::bufAppend(buf, size, arch);
  return buf;
}

// Reads one KEY=value line and throws at the end of the input. A null result means that there is
// no usable value.
plat::String readEnvFileLine(rdr::InStream& in, plat::String* key) {
  plat::DString line;
  in.readLine(line, 0, nullptr, false);
  const char* text = line.c_str();
  const char* eq = strchr(text, '=');
  if (!eq) {
    // Without '=' the whole line becomes the key and the value is null.
    if (key) *key = plat::String(text);
    return plat::String();
  }
  if (key) *key = plat::strDup(text, int(eq - text));
  std::string v = eq + 1;
  if (v.empty() || (v[0] != '"' && v[0] != '\'')) return plat::String(v.c_str());
  char quote = v[0];
  // An opening quote without its partner at the end of the line makes the value null; a lone quote
  // character fails the length test.
  if (v.size() < 2 || v.back() != quote) return plat::String();
  std::string body = v.substr(1, v.size() - 2);
  // Between single quotes a backslash has no special meaning.
  if (quote == '\'') return plat::String(body.c_str());
  std::string out;
  for (size_t i = 0; i < body.size(); i++) {
    // In double quotes a backslash is dropped just before these characters: a\$b becomes a$b,
    // while a\nb keeps its backslash.
    if (body[i] == '\\' && i + 1 < body.size() && strchr("\"$'\\`", body[i + 1])) {
      out += body[++i];
      continue;
    }
    out += body[i];
  }
  return plat::String(out.c_str());
}

bool readOsReleaseFile(const char* path, const char* nameKey, const char* versionKey,
                       plat::String* out) {
  plat::String name, version;
  forEachEnvLine(path, [&](const plat::String& key, const plat::String& value) {
    if (key == nameKey && !value.isNull()) name = value;
    if (key == versionKey && !value.isNull()) version = value;
    // Returning false keeps the walk going to the end of the file, so the keys may come in either
    // order and the last usable value of a repeated key wins.
    return false;
  });
  // Both parts are required; with just one of them the caller tries its next source.
  if (name.isNull() || version.isNull()) return false;
  if (out) *out = plat::String::format("%s %s", name.c_str(), version.c_str());
  return true;
}

// Builds "name version" from a free-form first line. "Example release 9 (x)" collects "Example",
// skips "release", adds "9" and stops, giving "Example 9". A line with neither "release" nor a '('
// word is taken as a bare version and needs distro: "12.1" with "debian" gives "Debian 12.1".
bool parseReleaseFile(const char* path, const char* distro, plat::String* out) {
  plat::String line = firstLine(path, 1024);
  if (line.isNull()) return false;
  std::string result;
  std::string firstWord;
  bool marker = false;
  bool afterRelease = false;
  plat::String copy(line);
  char* cursor = copy.data();
  while (char* word = plat::strTok(&cursor, ' ', true)) {
    if (firstWord.empty()) firstWord = word;
    if (strcmp(word, "release") == 0) {
      marker = afterRelease = true;
      continue;
    }
    if (word[0] == '(') {
      marker = true;
      break;
    }
    if (!result.empty()) result += ' ';
    result += word;
    // The word after "release", or one that starts with a digit, is taken as the version and ends
    // the name.
    if (afterRelease || isdigit((unsigned char)word[0])) break;
  }
  if (marker) {
    if (result.empty()) return false;
    if (out) *out = plat::String(result.c_str());
    return true;
  }
  // A null distro turns the bare-version form off, as there would be no name to put before it.
  if (!distro || firstWord.empty()) return false;
  plat::String text = plat::String::format("%s %s", distro, firstWord.c_str());
  text.data()[0] = char(toupper((unsigned char)text.data()[0]));
  if (out) *out = std::move(text);
  return true;
}

// Tries the two KEY=value files first, then any release or version file in /etc that starts with a
// known distribution name. Returns null if none of them can be used.
plat::String getDistroName(const char* root) {
  plat::String out;
  if (readOsReleaseFile(rooted(root, "/etc/os-release").c_str(), "NAME", "VERSION_ID", &out))
    return out;
  if (readOsReleaseFile(rooted(root, "/etc/lsb-release").c_str(), "DISTRIB_ID", "DISTRIB_RELEASE",
                        &out))
    return out;
  std::string etc = rooted(root, "/etc");
  try {
    DirEnum dir(etc.c_str());
    while (const char* entry = dir.next()) {
      const char* word = "release";
      const char* at = strstr(entry, word);
      if (!at) {
        word = "version";
        at = strstr(entry, word);
      }
      // The word must follow '_' or '-', so "debian_version" passes, while a file named just
      // "release" does not.
      if (!at || at == entry || (at[-1] != '_' && at[-1] != '-')) continue;
      bool isVersion = word[0] == 'v';
      for (const char* distro : kDistros) {
        if (!plat::strStartsWith(entry, distro)) continue;
        std::string path = etc + "/" + entry;
        // A version file may hold nothing but a number, so the name comes from the file name; a
        // release file has to name the system itself.
        if (parseReleaseFile(path.c_str(), isVersion ? distro : nullptr, &out)) return out;
      }
    }
  } catch (plat::Exception&) {
  }
  return plat::String();
}

bool isDebianLike(const char* root) {
  return forEachEnvLine(rooted(root, "/etc/os-release").c_str(),
                        [](const plat::String& key, const plat::String& value) {
                          // ID_LIKE lists the systems a derivative is based on, so derivatives
                          // match too.
                          return (key == "ID" || key == "ID_LIKE") &&
                                 plat::strCaseFind(value.c_str(), "debian") != nullptr;
                        });
}

void setEnv(const char* name, const char* value) {
  // A null value sets the variable to an empty string and does not remove it.
  setenv(name, value ? value : "", 1);
}

void unsetEnv(const char* name) {
  unsetenv(name);
}

void clearEnv() {
  clearenv();
}

// Hides a variable by overwriting the first character of its value inside the environment itself.
// Until the destructor runs, getenv() finds the variable, but as an empty string.
EnvVarHider::EnvVarHider(const char* name) : name_(name) {
  value_ = name ? getenv(name) : nullptr;
  if (value_) {
    saved_ = value_[0];
    value_[0] = '\0';
  }
}

EnvVarHider::~EnvVarHider() {
  // Puts the character back only if the variable still uses the same memory. If it was set anew or
  // removed meanwhile, the old value is left alone.
  if (value_ && getenv(name_.c_str()) == value_) value_[0] = saved_;
}

}  // namespace os
