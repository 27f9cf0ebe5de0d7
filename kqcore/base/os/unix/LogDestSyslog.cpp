/*
 * Forwards log records to the system log through a replaceable sink shared by the whole process.
 * The first LogDestSyslog opens the log with an ident built from application name, pid and user,
 * and later ones reuse it. Each object caches the facility from a shared parameter and refreshes
 * it by callback, so write needs no parsing.
 */
#include "kqcore/base/os/LogDestSyslog.h"

#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/os/OsMessages.h"
#include "kqcore/base/os/User.h"
#include "kqcore/base/plat/NumParse.h"

namespace os {

namespace {

void defaultSink(int priority, const char* srcName, const char* text) {
  syslog(priority, "%s: %s", srcName, text);
}

std::atomic<LogDestSyslog::Sink> sink{&defaultSink};

struct Facility {
  const char* name;
  int code;
};
constexpr Facility kFacilities[] = {
    {"user", LOG_USER},         {"daemon", LOG_DAEMON}, {"auth", LOG_AUTH},
    {"authpriv", LOG_AUTHPRIV}, {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
    {"local2", LOG_LOCAL2},     {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4},
    {"local5", LOG_LOCAL5},     {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
};

// Kept for the life of the process: the system log keeps the pointer.
char* ident = nullptr;

void closeSyslog() {
  // closelog comes before the free because the log points at ident until then.
  closelog();
  free(ident);
  ident = nullptr;
}

[[maybe_unused]] const int translationsAtStart = registerTranslations();
[[maybe_unused]] plat::StringParameter& facilityAtStart = syslogFacilityParam();

}  // namespace

plat::StringParameter& syslogFacilityParam() {
  static plat::StringParameter* p = new plat::StringParameter(
      "SyslogFacility", plat::LocDesc("os_logdestsyslog_facilityparam"), "user");
  return *p;
}

// Larger levels are less severe: 0 gives LOG_ERR, 7 gives LOG_NOTICE and 31 gives LOG_DEBUG.
int syslogPriority(int level) {
  if (level <= 0) return LOG_ERR;
  if (level <= 5) return LOG_WARNING;
  if (level <= 10) return LOG_NOTICE;
  if (level <= 30) return LOG_INFO;
  return LOG_DEBUG;
}

int parseSyslogFacility(const char* text) {
  if (!text) return 0;
  int value;
  const char* cursor = text;
  // A number must fill the whole text and use only bits 3 to 9: 24 is accepted, while 25, 1024 and
  // negatives give 0. With 0, syslog falls back to the LOG_USER passed to openlog.
  if (plat::strToInt(value, &cursor, 10) && !*cursor) return (value & ~0x3F8) == 0 ? value : 0;
  for (const Facility& f : kFacilities)
    if (strcasecmp(f.name, text) == 0) return f.code;
  return 0;
}

plat::String makeSyslogIdent(const char* appName, long pid, uid_t uid) {
  plat::String def = plat::String::format("<euid-%u>", unsigned(uid));
  UserInfo user;
  const char* name = getUserNameOr(user, uid, def);
  return plat::String::format("%s[%ld,%s]", appName ? appName : AppInfo::getApp(true), pid, name);
}

void initSyslog(const char* appName, uid_t uid) {
  static std::once_flag once;
  std::call_once(once, [&] {
    ident = plat::strDupMalloc(makeSyslogIdent(appName, long(getpid()), uid));
    openlog(ident, LOG_CONS, LOG_USER);
    atexit(closeSyslog);
  });
}

LogDestSyslog::LogDestSyslog(const char* appName, bool enabled)
    : plat::LogDest("syslog"), enabled_(enabled) {
  initSyslog(appName, geteuid());
  // Registering before the first load means a change in between is not missed.
  syslogFacilityParam().addCallback(this);
  parameterChanged(&syslogFacilityParam(), 0);
}

LogDestSyslog::~LogDestSyslog() {
  syslogFacilityParam().removeCallback(this);
}

void LogDestSyslog::write(int level, const char* srcName, const char* text) {
  if (!enabled_.load()) return;
  // The priority fits in the three bits below the facility, so OR joins them: level 7 with daemon
  // gives 5 | 24 = 29.
  sink.load()(syslogPriority(level) | facility_.load(), srcName, text);
}

void LogDestSyslog::parameterChanged(plat::ConfigParameter*, int) {
  facility_.store(parseSyslogFacility(syslogFacilityParam().c_str()));
}

void LogDestSyslog::setSink(Sink s) {
  // Null restores the default, so write can call the sink unchecked.
  sink.store(s ? s : &defaultSink);
}

}  // namespace os
