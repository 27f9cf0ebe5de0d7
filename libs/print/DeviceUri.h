// What the server and its CUPS backend program agree on: the device URI of a
// virtual printer "ktvq:/<format>/<uid>@<printer id>", the socket on which
// the server waits for the printer's jobs, and where the backend leaves them.
#pragma once

#include <sys/types.h>

#include <string>

namespace print {

// Where job files wait unless configured otherwise: the backend reads the
// environment variable "KTVQ_PRINT_SPOOL", the server "_PrintSpoolDir".
constexpr const char* kDefaultPrintSpool = "/var/spool/ktvq";
constexpr const char* kPrintSpoolEnv = "KTVQ_PRINT_SPOOL";

// False unless the URI begins with "ktvq:/" and names a printer id; the uid
// must be a decimal in the 32-bit range. Outputs may be null.
bool parseDeviceUri(const char* uri, std::string* format, uid_t* uid, std::string* printerId);

// "<per-user directory of uid>/print.<printer id>".
std::string backendSocketPath(uid_t uid, const char* printerId);

// The spool directory of the queues made by `uid`: "<root>/<uid>".
std::string spoolDirFor(const std::string& root, uid_t uid);

}  // namespace print
