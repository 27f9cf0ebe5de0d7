// What the viewer's file-transfer tests share: file helpers, a fixture
// driving an FtClient message by message, and the reading of what a whole
// viewer run wrote.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tools/refviewer/FtClient.h"
#include "tools/refviewer/ScriptedServer_test.h"

namespace refviewer::fttest {

inline std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 7 + seed + i / 251) & 0xff);
  return s;
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary);
  f << content;
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline FtEntry fileEntry(const std::string& name, uint64_t size, unsigned mode = 0100640) {
  FtEntry e;
  e.name = name;
  e.size = size;
  e.attributes.push_back({"UNIX", std::string{char(mode >> 8), char(mode & 0xff)}});
  return e;
}

inline FtEntry dirEntry(const std::string& name) {
  FtEntry e;
  e.name = name;
  e.flags = ftmsg::kDirectory;
  return e;
}

// An FtClient whose messages are caught and read back, and whose output
// lines are kept.
class FtClientFixture : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/refviewer-ft-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    out = open_memstream(&outBuf, &outLen);
  }
  void TearDown() override {
    client.reset();
    fclose(out);
    free(outBuf);
    std::filesystem::remove_all(dir);
  }
  void make(const FtOptions& options) {
    client = std::make_unique<FtClient>(
        options, [this](const std::string& p) { sent.push_back(FtMsg::parse(p)); }, out);
    client->start();
  }
  std::vector<FtMsg> take() { return std::exchange(sent, {}); }
  std::string output() {
    fflush(out);
    return std::string(outBuf, outLen);
  }
  // The file data of id in what was sent, inflated where compressed, and
  // whether its end was sent.
  std::string dataOf(const std::vector<FtMsg>& msgs, FtFileId id, bool* ended) {
    std::string data;
    *ended = false;
    for (const FtMsg& m : msgs) {
      if (m.id != id) continue;
      if (m.type == ftmsg::kFileData && m.data.empty()) *ended = true;
      if (m.type == ftmsg::kFileData) data += m.data;
      if (m.type == ftmsg::kFileDataCompressed)
        inflater.inflate(m.data, [&](const char* p, size_t n) { data.append(p, n); });
    }
    return data;
  }

  std::string dir;
  FILE* out = nullptr;
  char* outBuf = nullptr;
  size_t outLen = 0;
  std::vector<FtMsg> sent;
  std::unique_ptr<FtClient> client;
  FtInflater inflater;
};

// Splits what the viewer wrote after its handshake into the payloads of
// its messages of that extension (frames of one message joined); *enables
// counts the extension's enabling.
inline std::vector<FtMsg> extensionMessages(const std::vector<uint8_t>& bytes, size_t from,
                                            int* enables,
                                            const std::string& ext = ftmsg::kExtensionName) {
  std::vector<FtMsg> out;
  std::string msg;
  for (size_t i = from; i + 2 <= bytes.size();) {
    unsigned head = unsigned(bytes[i]) << 8 | bytes[i + 1];
    size_t len = head & 0x7fff;
    msg.append(reinterpret_cast<const char*>(&bytes[i + 2]), len);
    i += 2 + len;
    if (!(head & 0x8000)) continue;
    unsigned type = uint8_t(msg[0]) << 8 | uint8_t(msg[1]);
    std::string name = msg.size() > 2 ? msg.substr(3, uint8_t(msg[2])) : "";
    if (type == 17 && name == ext && msg.back() == 1) ++*enables;
    if (type == 18 && name == ext) out.push_back(FtMsg::parse(msg.substr(3 + ext.size())));
    msg.clear();
  }
  return out;
}

// One message of that extension as the server frames it.
inline Wire extensionMsg(const std::string& payload,
                         const std::string& ext = ftmsg::kExtensionName) {
  return Wire().frame(Wire().u16(18).str8(ext).text(payload));
}

}  // namespace refviewer::fttest
