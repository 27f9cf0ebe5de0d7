// Test support for the PAM conversation messages: the wire forms of reply
// bodies, and a helper program of the test's own that answers with them.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "kqcore/base/os/TestProgramCopy.h"

namespace intText::test {

// Hex of a reply body, for the scripted helper.
inline std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
inline std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
inline std::string str32(const std::string& s) {
  return be32(uint32_t(s.size())) + s;
}
inline std::string str8(const std::string& s) {
  return std::string(1, char(s.size())) + s;
}
// An element list of one masked edit.
inline std::string oneEdit(const std::string& id, const std::string& label) {
  return std::string("\x00\x01\x01", 3) + str8(id) + str32("") + str32("") + str32(label) +
         std::string(1, '\0') + str32("") + str32("");
}
inline std::string prompt(const std::string& id = "p0", const std::string& label = "Code:") {
  return be32(0) + oneEdit(id, label) + str32("");
}

// A helper of the test's own, in Python: answers the n-th message it gets
// with the n-th reply ("hang": never answers, "exit": leaves), appends what it got to a
// file, then leaves at the end of its input or, with ignoreClose, stays.
class ScriptedHelper {
 public:
  struct Reply {
    std::string name;
    std::string body;
  };
  ScriptedHelper(const std::vector<Reply>& replies, bool ignoreClose = false)
      : dir_("/bin/true", os::TestProgramCopy::rootTrustedBase()) {
    std::string list;
    for (const Reply& r : replies)
      list += r.name == "hang" || r.name == "exit"
                  ? "'" + r.name + "',"
                  : "('" + r.name + "', bytes.fromhex('" + hex(r.body) + "')),";
    path_ =
        dir_.write("helper",
                   "#!/usr/bin/python3\n"
                   "import os, sys, time, signal\n"
                   "fd = int(sys.argv[1])\n"
                   "log = open('" +
                       dir_.dir() +
                       "/got', 'a')\n"
                       "def readn(n):\n"
                       "    b = b''\n"
                       "    while len(b) < n:\n"
                       "        c = os.read(fd, n - len(b))\n"
                       "        if not c: return None\n"
                       "        b += c\n"
                       "    return b\n"
                       "def readmsg():\n"
                       "    data = b''\n"
                       "    while True:\n"
                       "        h = readn(2)\n"
                       "        if h is None: return None\n"
                       "        v = int.from_bytes(h, 'big')\n"
                       "        data += readn(v & 0x7fff) or b''\n"
                       "        if v & 0x8000: return data\n"
                       "def send(name, body):\n"
                       "    p = bytes([len(name)]) + name.encode() + body\n"
                       "    os.write(fd, (len(p) | 0x8000).to_bytes(2, 'big') + p)\n"
                       "for r in [" +
                       list +
                       "]:\n"
                       "    m = readmsg()\n"
                       "    if m is None: sys.exit(0)\n"
                       "    log.write(m.hex() + '\\n'); log.flush()\n"
                       "    if r == 'hang': time.sleep(3600)\n"
                       "    if r == 'exit': sys.exit(0)\n"
                       "    send(*r)\n" +
                       std::string(ignoreClose ? "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                                 "signal.signal(signal.SIGHUP, signal.SIG_IGN)\n"
                                                 "while True: time.sleep(3600)\n"
                                               : "") +
                       "while readmsg() is not None: pass\n",
                   0755);
  }
  const std::string& path() const { return path_; }
  // The messages the helper got, in hex, one a line.
  std::vector<std::string> got() const {
    std::ifstream in(dir_.dir() + "/got");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  os::TestProgramCopy dir_;
  std::string path_;
};

}  // namespace intText::test
