// The agent channel as the desktop agent reads it: an agent on a private
// Xvfb desktop (started once, ended with the target) takes the input as the
// server's messages (see FuzzIpc.h for the form), every name it reads.
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzIpc.h"
#include "kqcore/libs/xagent/Agent.h"

namespace {

const char* const kNames[] = {
    "start",           "stop",      "keyEvent",        "pointerEvent", "clientCutText",
    "fbUpdateRequest", "setParams", "SetXServerOwner", "setMonitor",   "setDisplayMode"};

int quietErrors(Display*, XErrorEvent*) {
  return 0;
}

// A private Xvfb on a free display number, ended when this process ends
// (however it ends).
Display* privateDisplay() {
  for (int n = 300 + getpid() % 300, tries = 0; tries < 100; tries++, n++) {
    char lock[64], name[16];
    std::snprintf(lock, sizeof lock, "/tmp/.X%d-lock", n);
    struct stat st;
    if (stat(lock, &st) == 0) continue;
    std::snprintf(name, sizeof name, ":%d", n);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      execlp("Xvfb", "Xvfb", name, "-screen", "0", "640x400x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200; i++) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      usleep(50000);
      if (Display* dpy = XOpenDisplay(name)) {
        setenv("DISPLAY", name, 1);
        return dpy;
      }
    }
  }
  std::fprintf(stderr, "agentcmd: no Xvfb\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static io::FdSelectManager* mgr = new io::FdSelectManager;
  static Display* dpy = [] {
    XSetErrorHandler(quietErrors);
    return privateDisplay();
  }();
  {
    fuzz::ChannelPeer server("Agent");
    xagent::Agent agent(dpy, new io::FdIo(server.near(), true, false), "virtual");
    server.writeMessages(*mgr, kNames, std::size(kNames), data, size);
  }
  for (int i = 0; i < 3; i++) mgr->processEvents(0);
  XSync(dpy, False);
  return 0;
}
