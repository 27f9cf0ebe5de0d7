// Test helper: a 5.0 viewer (RA4, the suite 0x0202) logging in with the
// given user, password and, for method 2, scripted answers, then taking the
// desktop: "ok" past ServerInit with a full picture, or what ended it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "libs/qorSvr/ServeTestSupport_test.h"
#include "tools/v5client/Session.h"

namespace qorSvr {

inline std::string v5Logon(
    int fd, const std::string& user, const std::string& password,
    std::shared_ptr<refviewer::InteractiveTextClient> interactive = nullptr) {
  if (fd < 0) return "no connection";
  v5client::ClientOptions options;
  options.suites = {0x0202};
  options.viewerKey = sharedViewerKey();
  options.userName = user;
  options.password = password;
  options.interactive = std::move(interactive);
  return v5Desktop(fd, options);
}

struct ScriptedLogon {
  std::string result;  // as v5Logon gives it
  std::string report;  // the prompts the viewer saw
};

// v5Logon with method 2 answered from `answers` ("ID=VALUE", as -itanswer).
inline ScriptedLogon scriptedLogon(int fd, const std::string& user, const std::string& password,
                                   const std::vector<std::string>& answers) {
  auto client = std::make_shared<refviewer::InteractiveTextClient>();
  for (const std::string& a : answers) EXPECT_TRUE(client->addAnswer(a)) << a;
  char* buf = nullptr;
  size_t len = 0;
  FILE* report = open_memstream(&buf, &len);
  client->setReport(report);
  ScriptedLogon out;
  out.result = v5Logon(fd, user, password, client);
  std::fclose(report);
  out.report.assign(buf, len);
  std::free(buf);
  return out;
}

}  // namespace qorSvr
