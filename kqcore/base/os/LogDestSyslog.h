// The log destination "syslog": messages routed to it by the `Log` parameter
// go to the system log, with the facility of the `SyslogFacility` parameter.
// One object lives for the whole run: the entry point creates it with new,
// disabled, enables it once the command line has been read, and never
// destroys it (the destination list keeps a pointer to it for good), so the
// destructor is private and no static or automatic instance can be made.
#pragma once

#include <sys/types.h>

#include <atomic>

#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/LogDest.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace os {

// `SyslogFacility` (string, default "user").
plat::StringParameter& syslogFacilityParam();

class LogDestSyslog : public plat::LogDest, public plat::ParameterChangedCallback {
 public:
  // Where written messages go: (priority with facility, source name, text).
  // The default is syslog(priority, "%s: %s", source name, text).
  using Sink = void (*)(int priority, const char* srcName, const char* text);

  // Joins the destinations as "syslog" (for good: destinations never leave),
  // opens the system log (initSyslog) and follows `SyslogFacility`.
  LogDestSyslog(const char* appName, bool enabled);

  void write(int level, const char* srcName, const char* text) override;
  bool isEnabled() override { return enabled_.load(); }
  void setEnabled(bool on) { enabled_.store(on); }
  void parameterChanged(plat::ConfigParameter* parameter, int priority) override;

  int getFacility() const { return facility_.load(); }

  // Null restores the default; for tests.
  static void setSink(Sink sink);

 private:
  ~LogDestSyslog() override;

  // Written on the main thread, read by writers on any thread.
  std::atomic<bool> enabled_;
  std::atomic<int> facility_{0};
};

// The syslog priority of a log level: 0 and below LOG_ERR, 1-5 LOG_WARNING,
// 6-10 LOG_NOTICE, 11-30 LOG_INFO, above LOG_DEBUG.
int syslogPriority(int level);
// A facility code from a decimal multiple of 8 (0 to 1016) or a name (user,
// daemon, auth, authpriv, local0 .. local7; any case); else 0 (the default).
int parseSyslogFacility(const char* text);
// "%s[%ld,%s]": the application (AppInfo's when null), the pid and the
// account name of `uid`, or "<euid-%u>" when it has none.
plat::String makeSyslogIdent(const char* appName, long pid, uid_t uid);
// Opens the system log once per process; the first caller's ident stays.
void initSyslog(const char* appName, uid_t uid);

}  // namespace os
