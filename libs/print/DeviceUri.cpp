/*
 * Splits a printer's device URI into format, uid and printer id, and builds the socket path and
 * spool directory that belong to a uid.
 */
#include "libs/print/DeviceUri.h"

#include <cstring>

#include "kqcore/base/os/NamedPipeListener.h"
#include "kqcore/base/plat/Exception.h"

namespace print {

bool parseDeviceUri(const char* uri, std::string* format, uid_t* uid, std::string* printerId) {
  static const char kScheme[] = "ktvq:/";
  // sizeof counts the terminating NUL, hence the minus 1: six characters are compared, case
  // included.
  if (!uri || std::strncmp(uri, kScheme, sizeof kScheme - 1) != 0) return false;
  std::string rest(uri + sizeof kScheme - 1);
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  std::string fmt = rest.substr(0, slash);
  rest.erase(0, slash + 1);
  size_t at = rest.find('@');
  if (at == std::string::npos) return false;
  std::string uidText = rest.substr(0, at);
  rest.erase(0, at + 1);
  size_t end = rest.find('/');
  std::string id = end == std::string::npos ? rest : rest.substr(0, end);
  if (id.empty()) return false;
  // Only a caller asking for the uid has it checked. Nothing after this block can fail, so a false
  // return leaves the outputs untouched.
  if (uid) {
    if (uidText.empty()) return false;
    try {
      *uid = os::parseUid(uidText.c_str());
    } catch (const plat::Exception&) {
      return false;
    }
  }
  if (format) *format = fmt;
  if (printerId) *printerId = id;
  return true;
}

std::string backendSocketPath(uid_t uid, const char* printerId) {
  std::string user = std::to_string(uid);
  return os::makeNamedPipePath(printerId, user.c_str(), "print", 0, -1).c_str();
}

std::string spoolDirFor(const std::string& root, uid_t uid) {
  return root + "/" + std::to_string(uid);
}

}  // namespace print
