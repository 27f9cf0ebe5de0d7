/*
 * Runs the private buses and daemons as child processes and reads back what the far side resolves.
 * The AvahiLink constructor goes through checks, namespaces, loopback, the veth link and then bus
 * and daemon of each site; the first step that fails leaves its reason in whyNot_ and ends the
 * sequence. Within a site the bus must start before the daemon, because run hands the address
 * stored by startBus to the programs started later. Both sites depend on the link, which therefore
 * goes last.
 */
#include "libs/zeroconf/AvahiLink_test.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zeroconf::test {

namespace {

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kAvahiDaemon = "/usr/sbin/avahi-daemon";
constexpr const char* kAvahiBrowse = "/usr/bin/avahi-browse";

// The temporary stream is closed at the end of the statement, so the file is complete before a
// program that reads it is started.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// A final newline adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

AvahiSite::AvahiSite(const std::string& host, const std::string& device,
                     const qorSvr::NetnsLink* link)
    : host_(host), device_(device), link_(link) {}

// The daemon is a client of the bus, so it is stopped first.
AvahiSite::~AvahiSite() {
  stopDaemon();
  if (bus_) {
    bus_->signal(SIGTERM);
    bus_->wait(30);
  }
}

void AvahiSite::run(qorSvr::RunProgram& r, const std::string& program,
                    const std::vector<std::string>& args) const {
  // Still empty while the bus itself is started, so dbus-daemon gets no address; the daemon and
  // avahi-browse do.
  if (!busAddress_.empty()) r.env.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", busAddress_);
  if (link_)
    link_->start(r, program, args);
  else
    r.start(program, args);
}

std::string AvahiSite::startBus() {
  // files_ starts no program here. Its directory holds the socket and both configurations, and
  // stays while bus_ and daemon_ are replaced.
  std::string socket = files_.dir() + "/bus";
  writeFile(files_.dir() + "/bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>system</type>\n"
            "  <listen>unix:path=" +
                socket +
                "</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n"
                "    <allow user=\"*\"/>\n"
                "    <allow own=\"*\"/>\n"
                "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow receive_sender=\"*\"/>\n"
                "  </policy>\n"
                "</busconfig>\n");
  bus_ = std::make_unique<qorSvr::RunProgram>();
  run(*bus_, kDbusDaemon,
      {"--config-file=" + files_.dir() + "/bus.conf", "--nofork", "--nopidfile",
       "--print-address"});
  bool up = false;
  // Ends when the address is printed, when the process is gone or after 30 seconds, so a bus that
  // fails at once does not cost the full wait.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !up && bus_->pid() > 0 && std::chrono::steady_clock::now() < end;) {
    // --print-address writes the address the bus listens on, so finding the socket path there
    // means that clients can connect.
    up = bus_->out().find(socket) != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!up) return "dbus-daemon did not start: " + bus_->err();
  busAddress_ = "unix:path=" + socket;
  return "";
}

std::string AvahiSite::startDaemon() {
  std::string conf = files_.dir() + "/avahi-daemon.conf";
  writeFile(conf,
            "[server]\nhost-name=" + host_ +
                "\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" + device_ +
                "\nenable-dbus=yes\nratelimit-burst=1000\n"
                "[wide-area]\nenable-wide-area=no\n"
                "[publish]\npublish-hinfo=no\npublish-workstation=no\npublish-domain=no\n");
  // A new object for each start, so the wait below cannot match the startup line of an earlier
  // daemon. unshare and the shell's exec both replace their process, so the pid held here is the
  // daemon's own and stopDaemon's signal reaches it.
  daemon_ = std::make_unique<qorSvr::RunProgram>();
  // Its own /run, where it keeps its pid file and socket.
  run(*daemon_, "/usr/bin/unshare",
      {"--mount", "--propagation", "private", "/bin/sh", "-c",
       "mount -t tmpfs kqtest /run && mkdir /run/avahi-daemon && exec " +
           std::string(kAvahiDaemon) + " -f " + conf +
           " --no-drop-root --no-chroot --no-rlimits --no-proc-title"});
  if (!daemon_->waitForStderr("Server startup complete", 60))
    return "avahi-daemon did not start: " + daemon_->err();
  return "";
}

// Does nothing when no daemon is held, so the destructor may follow an explicit stop.
void AvahiSite::stopDaemon() {
  if (!daemon_) return;
  daemon_->signal(SIGTERM);
  daemon_->wait(30);
  daemon_.reset();
}

std::vector<std::string> AvahiSite::browse(const std::string& type) const {
  qorSvr::RunProgram r;
  // -t makes the browser end once it has listed what is there, and -k keeps the raw type such as
  // _rfb._tcp instead of a descriptive name, which the tests' search strings rely on.
  run(r, kAvahiBrowse, {"-rptk", type});
  r.wait(60);
  std::vector<std::string> out;
  // Lines beginning with "+" only announce a service; the resolved "=" lines carry host, address
  // and port.
  for (const std::string& l : lines(r.out()))
    if (l.rfind("=;", 0) == 0) out.push_back(l);
  return out;
}

AvahiLink::AvahiLink() {
  // The bus library reads the system-bus address once per process, and the
  // namespaces cannot be left: one link per test process (as ctest runs
  // them).
  static bool made = false;
  if (made) {
    whyNot_ = "one link per process: run each test in its own process";
    return;
  }
  // Set before the checks, so an attempt that fails, for example without root, also uses up the
  // process's one try.
  made = true;
  if (geteuid() != 0) {
    whyNot_ = "needs root";
    return;
  }
  for (const char* p : {kDbusDaemon, kAvahiDaemon, kAvahiBrowse})
    if (access(p, X_OK) != 0) {
      whyNot_ = std::string(p) + " is not installed";
      return;
    }
  // A new mount namespace can still share mount events with its parent; making the whole tree
  // private keeps later mounts from reaching the host.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    whyNot_ = "cannot make namespaces";
    return;
  }
  // Loopback too, for what the test runs on it.
  qorSvr::RunProgram lo;
  // A new network namespace starts with its loopback device down.
  lo.start(qorSvr::NetnsLink::ipProgram(), {"link", "set", "lo", "up"});
  if (lo.wait(30) != 0) {
    whyNot_ = "cannot bring up loopback: " + lo.err();
    return;
  }
  link_ = std::make_unique<qorSvr::NetnsLink>();
  if (!link_->ok()) {
    whyNot_ = link_->whyNot();
    return;
  }
  local_ = std::make_unique<AvahiSite>("kqzclocal", link_->outsideDevice(), nullptr);
  remote_ =
      std::make_unique<AvahiSite>("kqzcremote", qorSvr::NetnsLink::kInsideDevice, link_.get());
  // An empty string means success for both starts and for ok(), so whyNot_ can take each result
  // directly.
  for (AvahiSite* s : {local_.get(), remote_.get()}) {
    whyNot_ = s->startBus();
    if (whyNot_.empty()) whyNot_ = s->startDaemon();
    if (!whyNot_.empty()) return;
  }
  // The registrations of this process use the local bus.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", local_->busAddress().c_str(), 1);
}

// The remote site's programs run through the link and the site keeps a plain pointer to it, so the
// link must outlive the site.
AvahiLink::~AvahiLink() {
  remote_.reset();
  local_.reset();
  link_.reset();
}

// Blocks without running the event loop. There is no pause between rounds, as each browse runs a
// program to its end; one begun just before the deadline may finish after it.
bool AvahiLink::waitSeen(const std::string& type, const std::string& needle) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < end;) {
    // Cleared each round, so a failure message shows the last browse and not the sum of all of
    // them.
    lastSeen_.clear();
    for (const std::string& l : remote_->browse(type)) {
      if (l.find(needle) != std::string::npos) return true;
      lastSeen_ += l + "\n";
    }
  }
  return false;
}

}  // namespace zeroconf::test
