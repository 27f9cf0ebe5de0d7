// Command-line settings and the parameter dump of Configuration.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/LogSrc.h"

namespace plat {

namespace {

// The text is either a literal or sits in the caller's buf, so it must be used before buf goes out
// of scope. Priorities from kPriorityPolicy up count as policy; others without a name of their own
// are printed as a number, such as "Priority 20".
const char* layerName(const ConfigParameter* p, int priority, char* buf, int size) {
  if (priority == kPriorityDefault) return "Default";
  if (priority == kPriorityPreference) return "Preference";
  if (priority >= kPriorityPolicy)
    return p->hasPriority(kPriorityPreference) ? "Policy overriding preference" : "Policy";
  buf[0] = '\0';
  bufAppendf(buf, size, "Priority %d", priority);
  return buf;
}

}  // namespace

bool Configuration::setArg(const char* argument, int priority) {
  if (!argument) return false;
  const char* rest = argument;
  bool option = false;
  if (*rest == '-') {
    option = true;
    rest++;
    if (*rest == '-') rest++;
  }
  // The first '=' splits, so "Log=a=b" gives Log the value "a=b", and "-Log=" gives an empty
  // string, not null. The name goes with its length because no terminator follows it.
  if (const char* eq = std::strchr(rest, '=')) return set(rest, int(eq - rest), eq + 1, priority);
  if (!option) return false;
  return set(rest, nullptr, priority);
}

String Configuration::whyArgRefused(const char* argument) const {
  if (!argument) argument = "";
  const char* rest = argument;
  if (*rest == '-') {
    rest++;
    if (*rest == '-') rest++;
  } else if (!std::strchr(rest, '=')) {
    return String::format("'%s' is neither a setting (Name=value) nor an option (-Name)", argument);
  }
  const char* eq = std::strchr(rest, '=');
  return whyRefused(eq ? strDup(rest, int(eq - rest)).c_str() : rest);
}

bool Configuration::processArg(char*** cursor) {
  char** c = *cursor;
  const char* arg = c[0];
  if (!arg) return false;
  // The argument is tried alone first, so with "-AlwaysShared 0" the boolean becomes true and 0 is
  // left as the next argument.
  if (setArg(arg, kPriorityPreference)) return true;
  // Only '-name value': with two dashes the name looked up keeps one of them.
  if (arg[0] != '-' || !c[1]) return false;
  // The cursor moves only once the value is accepted; after a refused "-RfbPort 70000" it still
  // stands on the name.
  if (!set(arg + 1, c[1], kPriorityPreference)) return false;
  *cursor = c + 1;
  return true;
}

bool Configuration::isHelpArg(const char* argument) {
  if (!argument) return false;
  for (const char* word : {"-help", "--help", "-h", "/?"})
    if (strcasecmp(argument, word) == 0) return true;
  return false;
}

bool Configuration::processArgs(char*** cursor, HelpCallback callback) {
  while (**cursor) {
    if (!processArg(cursor)) break;
    ++*cursor;
  }
  char** c = *cursor;
  // A help word gets here after being refused as a setting, so a parameter named "help" could take
  // "-help" first.
  if (callback && c[0] && isHelpArg(c[0])) {
    int mode = kHelpPlain;
    if (c[1] && strcasecmp(c[1], "all") == 0) mode = kHelpAll;
    if (c[1] && strcasecmp(c[1], "xml") == 0) mode = kHelpXml;
    callback(mode, this);
    return false;
  }
  return true;
}

LogSrc& Configuration::dumpLogSrc() {
  // Never deleted, so it stays usable while other statics are destroyed.
  static LogSrc* src = new LogSrc("Configuration");
  return *src;
}

void Configuration::dump() const {
  LogSrc& log = dumpLogSrc();
  if (!log.enabled(LogSrc::kInfo)) return;
  struct Entry {
    ConfigParameter* param;
    int priority;
  };
  std::vector<Entry> entries;
  // The priority is read once, so sorting and printing agree on the layer.
  for (Iterator it(*this, true); it.get(); it.next())
    if (it.get()->getName()[0] != '_') entries.push_back({it.get(), it.get()->getPriority()});
  // Stable, so namesakes at one priority keep the order of the walk.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return strcasecmp(a.param->getName(), b.param->getName()) < 0;
  });
  for (const Entry& e : entries) {
    int level = e.priority <= kPriorityDefault ? LogSrc::kDebug : LogSrc::kInfo;
    if (!log.enabled(level)) continue;
    char buf[32];
    String value = e.param->getLogValueStr(e.priority);
    log.log(level, "%s=%s (%s)", e.param->getName(), value.c_str(),
            layerName(e.param, e.priority, buf, int(sizeof(buf))));
  }
}

}  // namespace plat
