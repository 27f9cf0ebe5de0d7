// The server program from a directory that lacks one of its helper programs,
// on a private Xvfb: viewers still log in and get the desktop, the helper's
// feature alone is off, and the log says so in one line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "libs/qorSvr/ServeTestSupport_test.h"
#include "tools/refviewer/AnnotateClient.h"

namespace qorSvr {
namespace {

int linesWith(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) n++;
  return n;
}

struct Missing {
  const char* program;
  const char* feature;
};

void PrintTo(const Missing& m, std::ostream* os) {
  *os << m.program;
}

class ServeMissingHelperTest : public ::testing::TestWithParam<Missing> {};

// Annotation off at once (false) or on once the overlay runs (true), as
// the server tells the viewer.
bool annotationAvailable(refviewer::Viewer& v, bool missing) {
  refviewer::AnnotateClient client(v);
  if (missing) {
    while (!client.state().available) client.next();
    return *client.state().available;
  }
  client.waitAvailable(true);
  return true;
}

TEST_P(ServeMissingHelperTest, ViewersLogInAndOnlyThatFeatureIsOff) {
  const Missing& m = GetParam();
  Xvfb x;
  if (x.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  ServerCopy copy;
  ASSERT_TRUE(copy.ok());
  ASSERT_EQ(unlink((copy.dir() + "/" + m.program).c_str()), 0);
  Server server(x, {}, freePort(), {"SecurityTypes=None"}, copy.path());
  ASSERT_TRUE(server.run.waitForStderr("agent connected")) << server.run.err();
  std::string line = std::string(m.program) + " cannot be started; " + m.feature + " turned off";
  bool annotator = std::string(m.program) == "ktvqannotator";
  for (int i = 0; i < 2; i++) {
    refviewer::ViewerOptions options;
    options.timeoutMs = 60000;
    std::unique_ptr<refviewer::Viewer> v = server.viewer(options);
    ASSERT_TRUE(v) << i;
    // A missing overlay would have come by now: it is looked for when the
    // viewer arrives, and the user interface half a second after the start.
    ASSERT_TRUE(server.run.waitForStderr(line)) << server.run.err();
    EXPECT_EQ(v->serverExtensions().count("SFops"),
              std::string(m.program) == "ktvqfopshelper" ? 0u : 1u);
    try {
      EXPECT_EQ(annotationAvailable(*v, annotator), !annotator);
      v->requestUpdate(false);
      v->readUntilUpdateEnd();
    } catch (const std::exception& e) {
      FAIL() << i << ": " << e.what() << "\n" << server.run.err();
    }
  }
  EXPECT_EQ(linesWith(server.run.err(), line), 1) << server.run.err();
  EXPECT_EQ(linesWith(server.run.err(), "Closing"), 0) << server.run.err();
}

INSTANTIATE_TEST_SUITE_P(Each, ServeMissingHelperTest,
                         ::testing::Values(Missing{"ktvqannotator", "annotation"},
                                           Missing{"ktvqfopshelper", "file operations"},
                                           Missing{"ktvqserverui", "the user interface"}),
                         [](const ::testing::TestParamInfo<Missing>& info) {
                           std::string name = info.param.program;
                           return name.substr(4);
                         });

}  // namespace
}  // namespace qorSvr
