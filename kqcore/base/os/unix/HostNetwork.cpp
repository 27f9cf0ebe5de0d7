/*
 * Collects the host's hardware addresses and finds its primary IPv4 address. Hardware addresses
 * come from the interface ioctls, with /proc/net/dev as a second source of names when the first
 * yields none; problems there are logged and don't throw. The primary address comes from a helper
 * script: getPrimaryIp4 picks the first acceptable one from the directory list, runs it under a
 * short time limit and accepts its output only if it parses as IPv4. Failures on that path end as
 * exceptions.
 */
#include "kqcore/base/os/HostNetwork.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/os/LaunchProcess.h"
#include "kqcore/base/os/ProcessMonitor.h"
#include "kqcore/base/os/SocketUtil.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/FdInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace os {

namespace {

plat::LogSrc macLog("EthernetMacAddr");
plat::LogSrc primaryLog("getPrimaryAddress");

constexpr const char* kScriptName = "get_primary_ip4";
constexpr const char* kNotFound = "Working get_primary_ip4 not found";
constexpr int kRunLimitMs = 500;
constexpr int kMaxOutput = 4096;

void hostNetworkLogSystemError(const char* what, int err) {
  macLog.verbose("  %s", plat::SystemException(what, err).str());
}

// The hardware address of `name`, added once.
void addressStep(int s, const char* name, std::vector<plat::String>& out) {
  struct ifreq req;
  std::memset(&req, 0, sizeof req);
  // The cleared structure and the length one short of the field keep the name terminated.
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(s, SIOCGIFHWADDR, &req) != 0) {
    hostNetworkLogSystemError("ioctl(SIOCGIFHWADDR)", errno);
    return;
  }
  int family = req.ifr_hwaddr.sa_family;
  // Other hardware types, loopback among them, have no address worth listing.
  if (family != ARPHRD_NETROM && family != ARPHRD_ETHER && family != ARPHRD_EETHER &&
      family != ARPHRD_IEEE802 && family != ARPHRD_PPP) {
    macLog.verbose("  Unrecognised family: %i", family);
    return;
  }
  const auto* mac = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
  static const unsigned char zero[6] = {};
  // Six zero bytes mean that the interface has no address.
  if (std::memcmp(mac, zero, 6) == 0) {
    macLog.verbose("  no MAC address");
    return;
  }
  plat::String text = plat::binToHex(6, mac);
  macLog.verbose("  MAC address: %s", text.c_str());
  for (const plat::String& known : out)
    if (known == text) return;
  out.push_back(std::move(text));
}

bool readProcNetDev(int s, std::vector<plat::String>& out) {
  FILE* f = fopen("/proc/net/dev", "re");
  if (!f) {
    macLog.verbose("%s", plat::SystemException("/proc/net/dev", errno).str());
    return false;
  }
  char line[512];
  // The first two lines are column headings.
  for (int skip = 0; skip < 2; skip++)
    if (!fgets(line, sizeof line, f)) break;
  while (fgets(line, sizeof line, f)) {
    // A line such as "  eth0: 1234" is cut at the colon, leaving "eth0" after the leading blanks.
    char* p = line;
    while (*p == ' ' || *p == '\t') p++;
    char* colon = std::strchr(p, ':');
    if (!colon) {
      macLog.verbose("/proc/net/dev in wrong format");
      break;
    }
    *colon = '\0';
    char name[16] = {};
    size_t len = std::strlen(p);
    std::memcpy(name, p, len < sizeof name - 1 ? len : sizeof name - 1);
    addressStep(s, name, out);
  }
  fclose(f);
  // True means that the file could be opened, even if no address was added.
  return true;
}

// Rounds up, so that 1.2 ms left gives 2 and 0 is returned only once the deadline has come.
// Rounding down would report a time-out early.
int msLeft(plat::Time deadline) {
  plat::Time left = deadline - plat::getMonoTime();
  return left <= 0 ? 0 : int((left + plat::kTimeUnitsPerMs - 1) / plat::kTimeUnitsPerMs);
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

RunException::RunException(const char* program, const char* text)
    : plat::Exception(0, "(running %s) %s", program, text) {}

// Appends to `out`, keeping what the caller already has there and skipping addresses it contains.
void getMacAddresses(std::vector<plat::String>& out) {
  int s = createSocket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    macLog.verbose("%s", plat::SystemException("socket", errno).str());
    return;
  }
  std::vector<plat::String> found;
  int room = 8;
  std::vector<struct ifreq> reqs;
  struct ifconf conf;
  bool listed = false;
  for (;;) {
    reqs.assign(size_t(room), ifreq{});
    conf.ifc_len = int(reqs.size() * sizeof(struct ifreq));
    conf.ifc_req = reqs.data();
    if (ioctl(s, SIOCGIFCONF, &conf) != 0) {
      macLog.verbose("%s", plat::SystemException("ioctl(SIOCGIFCONF)", errno).str());
      break;
    }
    listed = true;
    // The kernel fills what fits without reporting an error, so a completely full buffer may be a
    // cut list. Room then doubles from 8 to 16 and on, stopping at 1024 entries.
    if (conf.ifc_len < int(reqs.size() * sizeof(struct ifreq)) || room >= 1024) break;
    room *= 2;
  }
  if (listed) {
    int n = conf.ifc_len / int(sizeof(struct ifreq));
    for (int i = 0; i < n; i++) {
      // One byte longer than the kernel's field, which need not be terminated when the name fills
      // it.
      char name[IFNAMSIZ + 1] = {};
      std::memcpy(name, reqs[size_t(i)].ifr_name, IFNAMSIZ);
      macLog.verbose("Found network interface %s", name[0] ? name : "<unnamed>");
      // The request overwrites a union in the structure, so it works on a copy. Its flags aren't
      // used; an interface that can't answer is skipped.
      struct ifreq flags = reqs[size_t(i)];
      if (ioctl(s, SIOCGIFFLAGS, &flags) != 0) {
        hostNetworkLogSystemError("ioctl(SIOCGIFFLAGS)", errno);
        continue;
      }
      addressStep(s, name, found);
    }
  }
  // SIOCGIFCONF lists just the interfaces with an IPv4 address, whereas /proc/net/dev names the
  // unconfigured ones too.
  if (found.empty()) readProcNetDev(s, found);
  close(s);
  for (plat::String& mac : found) {
    bool dup = false;
    for (const plat::String& known : out)
      if (known == mac) dup = true;
    if (!dup) out.push_back(std::move(mac));
  }
}

std::vector<plat::String> primaryIp4ScriptDirs() {
  std::vector<plat::String> dirs;
  plat::String programDir = getProgramDir();
  if (!programDir.isNull()) dataDirsFor(dirs, programDir.c_str(), AppInfo::getPathComp(true));
  return dirs;
}

// The order of `dirs` is the priority. A candidate that fails a check is logged and the search
// goes on; a null string means that none passed.
plat::String findPrimaryIp4Script(const std::vector<plat::String>& dirs) {
  const std::set<uid_t> trusted = {0, geteuid()};
  for (const plat::String& dir : dirs) {
    // A relative directory would make the choice depend on the current directory.
    if (dir.isNull() || dir.c_str()[0] != '/') continue;
    std::string path = std::string(dir.c_str()) + "/" + kScriptName;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    try {
      if (!S_ISREG(st.st_mode)) throw plat::Exception("not a regular file");
      plat::checkPathTrusted(path.c_str(), trusted);
    } catch (plat::Exception& e) {
      primaryLog.info("Not running %s: %s", path.c_str(), e.str());
      continue;
    }
    return plat::String(path.c_str());
  }
  return plat::String();
}

// One deadline covers both reading the output and waiting for the exit, so a script that prints at
// once and then hangs is stopped as well.
plat::String runPrimaryIp4Script(const char* script, int timeoutMs) {
  plat::Time deadline = plat::getMonoTime() + plat::Time(timeoutMs) * plat::kTimeUnitsPerMs;
  LaunchParams params;
  params.addArg(script);
  LaunchProcess lp(params);
  std::unique_ptr<rdr::FdInStreamOwn> in = lp.launchReadingStdout();
  in->setNonBlocking(true);
  in->setTimeoutMs(10000);
  // A script still running at the limit is killed, so that the launcher's
  // own wait for it is short.
  auto giveUp = [&lp]() {
    // A failed kill is ignored, as the process may just have ended and the time-out is the error
    // to report.
    try {
      killProcess(lp.pid(), SIGKILL);
    } catch (plat::Exception&) {
    }
    return plat::Exception("timed out waiting for process to exit");
  };
  rdr::MemOutStream out(-1, kMaxOutput);
  // Takes what is there, then sleeps in select for no longer than the remaining time, until the
  // stream ends.
  while (!rdr::copyAvailable(*in, out, true)) {
    int left = msLeft(deadline);
    if (left == 0) throw giveUp();
    int fd = in->getFd();
    fd_set rfds;
    FD_ZERO(&rfds);
    FD_SET(fd, &rfds);
    plat::selectMs(fd + 1, &rfds, nullptr, nullptr, left, false);
  }
  int status = -1;
  long pid = long(lp.pid());
  if (!lp.wait(&status, msLeft(deadline))) throw giveUp();
  if (status != 0) throw plat::Exception(0, "command<pid=%ld> failed", pid);
  std::string text(reinterpret_cast<const char*>(out.data()), size_t(out.length()));
  std::string address = trimmed(text);
  bool isIp4 = false;
  try {
    // An address of another family, such as "::1", and text that doesn't parse both leave isIp4
    // false and share one error.
    isIp4 = !address.empty() && io::IpInfo(address.c_str(), 0).family() == AF_INET;
  } catch (plat::Exception&) {
  }
  if (!isIp4) throw plat::Exception(0, "no IPv4 address in the output: '%.64s'", address.c_str());
  return plat::String(address.c_str());
}

plat::String getPrimaryIp4() {
  plat::String script = findPrimaryIp4Script(primaryIp4ScriptDirs());
  try {
    // Thrown inside the try so that a missing script and an ENOENT from starting one take the same
    // path below.
    if (script.isNull()) throw plat::SystemException(kNotFound, ENOENT);
    return runPrimaryIp4Script(script.c_str(), kRunLimitMs);
  } catch (plat::SystemException& e) {
    // execve also gives ENOENT when the script's interpreter is missing, so that case is reported
    // as "not found" too.
    if (e.getErrno() == ENOENT) {
      primaryLog.info("%s", kNotFound);
      throw plat::Exception(kNotFound);
    }
    RunException r(script.c_str(), e.str());
    primaryLog.info("%s", r.str());
    throw r;
  } catch (plat::Exception& e) {
    RunException r(script.c_str(), e.str());
    primaryLog.info("%s", r.str());
    throw r;
  }
}

}  // namespace os
