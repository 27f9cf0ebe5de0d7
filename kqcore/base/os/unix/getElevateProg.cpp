/*
 * Rewrites a command line in place so that it runs with root rights. getElevateProg tries the
 * configured ElevateCmd first, then pkexec, then sudo or su inside the first terminal program
 * found, and throws if nothing suitable is installed. The chosen words go in front of the command,
 * which either stays as separate arguments (prepend) or is folded into one shell-quoted argument
 * (replaceWithQuoted). Both helpers keep the optional secret marks in step with args, one mark per
 * argument.
 */
#include <cstdlib>
#include <string>

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/os/ElevateProg.h"
#include "kqcore/base/os/Executable.h"
#include "kqcore/base/os/OsMessages.h"
#include "kqcore/base/os/SystemFacts.h"
#include "kqcore/base/plat/CommandLine.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/Path.h"

namespace os {

namespace {

struct Terminal {
  const char* name;
  const char* titleFlag;
  // Words between the title and the elevation program, the last one ending
  // the terminal's own options.
  const char* after[2];
};

// The order is one of preference, since the search stops at the first terminal found.
constexpr Terminal kTerminals[] = {
    {"xterm", "-T", {"-e", nullptr}},
    {"lxterminal", "-t", {"-e", nullptr}},
    {"konsole", "--title", {"--nofork", "-e"}},
    {"xfce4-terminal", "-T", {"-x", nullptr}},
    {"gnome-terminal", "--title", {"--", nullptr}},
};

bool anySecret(const std::vector<bool>* secret) {
  if (!secret) return false;
  for (bool s : *secret)
    if (s) return true;
  return false;
}

// args = prefix + args (secret marks follow).
void prepend(std::vector<plat::String>& args, std::vector<bool>* secret,
             std::vector<plat::String> prefix) {
  // The new words are marked as not secret, which shifts the existing marks along with their
  // arguments.
  if (secret) secret->insert(secret->begin(), prefix.size(), false);
  args.insert(args.begin(), std::make_move_iterator(prefix.begin()),
              std::make_move_iterator(prefix.end()));
}

// args = prefix + the shell-quoted command.
void replaceWithQuoted(std::vector<plat::String>& args, std::vector<bool>* secret,
                       std::vector<plat::String> prefix) {
  // The quoted text contains all arguments, so one secret among them makes the whole string
  // secret. Mark and text are worked out before args and the marks are overwritten.
  bool wasSecret = anySecret(secret);
  plat::String quoted = shellQuoteCommand(args);
  args = std::move(prefix);
  args.push_back(std::move(quoted));
  if (secret) {
    secret->assign(args.size(), false);
    secret->back() = wasSecret;
  }
}

// These initializers run during static initialization, so both parameters exist before anything
// calls getElevateProg from main onwards.
[[maybe_unused]] const int translationsAtStart = registerTranslations();
[[maybe_unused]] plat::StringParameter& elevateCmdAtStart = elevateCmdParam();
[[maybe_unused]] plat::BoolParameter& elevateSingleAtStart = elevateCmdSingleArgParam();

}  // namespace

plat::StringParameter& elevateCmdParam() {
  static plat::StringParameter* p = new plat::StringParameter(
      "ElevateCmd",
      "Command to run to obtain root privilege.  Must be an absolute path and will be followed "
      "by arguments specifying the command to be run.  For example \"/usr/bin/xterm -e sudo\"",
      "", true);
  return *p;
}

plat::BoolParameter& elevateCmdSingleArgParam() {
  static plat::BoolParameter* p = new plat::BoolParameter(
      "ElevateCmdSingleArg",
      "Whether the ElevateCmd parameter is followed by a single argument with shell quoting "
      "(true) or multiple arguments (false)",
      false, true);
  return *p;
}

plat::String shellQuoteCommand(const std::vector<plat::String>& args) {
  std::string out;
  for (const plat::String& a : args) {
    if (!out.empty()) out += ' ';
    out += '\'';
    for (const char* p = a.c_str(); *p; p++) {
      // A quote cannot appear within single quotes, so the string is closed, an escaped quote
      // added and a new string opened: it's becomes 'it'\''s'. An empty argument becomes ''.
      if (*p == '\'')
        out += "'\\''";
      else
        out += *p;
    }
    out += '\'';
  }
  return plat::String(out.c_str());
}

void getElevateProg(std::vector<plat::String>& args, const char* title, std::vector<bool>* secret,
                    const char* root) {
  // Brings the marks to one per argument, missing ones counting as not secret, because the helpers
  // insert at matching positions.
  if (secret) secret->resize(args.size(), false);

  std::vector<plat::String> words;
  plat::splitCommandLine(words, elevateCmdParam().c_str());
  if (!words.empty()) {
    // The launcher runs the first word without a PATH search.
    if (!plat::isAbsolutePath(words[0]))
      throw plat::Exception("ElevateCmd must begin with an absolute path");
    if (elevateCmdSingleArgParam().getValue())
      replaceWithQuoted(args, secret, std::move(words));
    else
      prepend(args, secret, std::move(words));
    return;
  }

  // Without a session bus address pkexec is passed over even if it is installed, and a terminal is
  // used.
  if (getenv("DBUS_SESSION_BUS_ADDRESS")) {
    plat::String pkexec = findExecutable("pkexec", true);
    if (!pkexec.isNull()) {
      std::vector<plat::String> prefix;
      prefix.push_back(std::move(pkexec));
      prepend(args, secret, std::move(prefix));
      return;
    }
  }

  bool haveSu = !findExecutable("su", true).isNull();
  bool haveSudo = !findExecutable("sudo", true).isNull();
  if (!haveSu && !haveSudo) throw plat::Exception("Elevation not supported: no su or sudo found");
  std::string redhat = std::string(root ? root : "") + "/etc/redhat-release";
  // With both programs installed, su is chosen where /etc/redhat-release exists under root and
  // sudo elsewhere; with only one installed, that one is taken.
  bool useSudo = !haveSu || (haveSudo && !plat::pathExistsNoThrow(redhat.c_str()));
  const char* prog = useSudo ? "sudo" : "su";

  std::string windowTitle =
      title
          ? loc::formatWith(osMessageText("os_launchprocess_title_fmt", true), title, prog).c_str()
          : prog;

  std::vector<plat::String> prefix;
  for (const Terminal& t : kTerminals) {
    plat::String path = findExecutable(t.name, true);
    if (path.isNull()) continue;
    prefix.push_back(std::move(path));
    prefix.emplace_back(t.titleFlag);
    prefix.emplace_back(windowTitle.c_str());
    if (std::string(t.name) == "gnome-terminal") {
      plat::String distro = getDistroName(root);
      // The flag has to come before the words in after, because the last of those ends the
      // terminal's own options.
      if (plat::strCaseFind(distro.c_str(), "Ubuntu")) prefix.emplace_back("--disable-factory");
    }
    for (const char* w : t.after)
      if (w) prefix.emplace_back(w);
    break;
  }
  if (prefix.empty()) throw plat::Exception("Elevation not supported: no terminal found");

  if (useSudo) {
    prefix.emplace_back("sudo");
    prepend(args, secret, std::move(prefix));
  } else {
    // su -c takes the command as one string for a shell, hence the quoting, while sudo takes
    // separate arguments. With xterm and the command id -u the result is: xterm -T title -e su -
    // root -c "'id' '-u'".
    for (const char* w : {"su", "-", "root", "-c"}) prefix.emplace_back(w);
    replaceWithQuoted(args, secret, std::move(prefix));
  }
}

}  // namespace os
