// The holder shuts down what it lets go of, with its flags, exactly once,
// and never what it hands over.
#include "kqcore/base/io/IoShutdownPtr.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace io {
namespace {

std::vector<std::string>& calls() {
  static std::vector<std::string> c;
  return c;
}

// Records its shutdown and deletes itself, as transports do.
class FakeIo : public Io {
 public:
  explicit FakeIo(const char* name) : name_(name) {}
  void setHandler(IoHandler*, bool) override {}
  void shutdown(bool flush, bool tellHandler) override {
    calls().push_back(name_ + (flush ? " flush" : " -") + (tellHandler ? " tell" : " -"));
    if (onShutdown) onShutdown();
    delete this;
  }
  const char* displayName() override { return name_.c_str(); }
  const char* peerEndpoint() override { return name_.c_str(); }
  const char* peerAddress() override { return name_.c_str(); }
  const char* myEndpoint() override { return name_.c_str(); }
  void setTimeout(int) override {}
  std::function<void()> onShutdown;

 private:
  std::string name_;
};

class IoShutdownPtrTest : public testing::Test {
 protected:
  void SetUp() override { calls().clear(); }
};

TEST_F(IoShutdownPtrTest, LettingGoShutsDownWithTheHoldersFlags) {
  {
    IoShutdownPtr a(new FakeIo("a"), true, false);
    IoShutdownPtr b(new FakeIo("b"), false, true);
    IoShutdownPtr c(new FakeIo("c"));
    c.reset(new FakeIo("d"), true, true);  // c's transport goes now, d's later
    EXPECT_EQ(calls(), std::vector<std::string>{"c - -"});
  }
  // Destroyed in reverse order.
  EXPECT_EQ(calls(), (std::vector<std::string>{"c - -", "d flush tell", "b - tell", "a flush -"}));
}

TEST_F(IoShutdownPtrTest, HandedOverOrMovedTransportsAreNotShutDown) {
  auto* io = new FakeIo("x");
  {
    IoShutdownPtr p(io, true, true);
    EXPECT_EQ(p.take(), io);
    EXPECT_FALSE(p);
  }
  EXPECT_TRUE(calls().empty());

  IoShutdownPtr moved;
  {
    IoShutdownPtr p(io, true, false);
    moved = std::move(p);
    EXPECT_FALSE(p);
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(moved.get(), io);
  EXPECT_TRUE(moved.flush());
  // Moving another transport in lets go of the old one with its flags.
  moved = IoShutdownPtr(new FakeIo("y"));
  EXPECT_EQ(calls(), std::vector<std::string>{"x flush -"});
  // Resetting to the transport already held keeps it.
  Io* y = moved.get();
  moved.reset(y);
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(IoShutdownPtrTest, TheHolderIsEmptyWhileTheTransportShutsDown) {
  IoShutdownPtr p;
  auto* io = new FakeIo("z");
  bool emptyDuring = false;
  io->onShutdown = [&] { emptyDuring = !p; };
  p.reset(io);
  p.reset();
  EXPECT_TRUE(emptyDuring) << "a handler called from shutdown must not reach the transport again";
  EXPECT_EQ(calls(), std::vector<std::string>{"z - -"});
}

}  // namespace
}  // namespace io
