/*
 * Checks NetMask for parsing, printing and matching, and IpFilter for rule order, refusal of
 * invalid rules, text form and the hand-over of transports. Several tests run down a table and put
 * the row's text into the failure message. The log checks count messages in a capturing
 * destination. The last test uses a fake transport and acceptor that record what the filter does
 * with them.
 */
#include "kqcore/base/io/NetMask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/IoTestUtil_test.h"
#include "kqcore/base/io/IpFilter.h"
#include "kqcore/base/io/Listener.h"

namespace {

TEST(NetMaskTest, ParseAndPrint) {
  struct {
    const char* text;
    const char* printed;
    int length;
  } cases[] = {
      {"192.168.1.77/24", "192.168.1.0/24", 4},
      {"10/8", "10.0.0.0/8", 4},
      {"10.1", "10.1.0.0", 4},
      {"10.0.0.0/255.0.255.0", "10.0.0.0/255.0.255.0", 4},
      {"10.1.2.3/255.255", "10.1.0.0/16", 4},
      {"1.2.3.4", "1.2.3.4", 4},
      {"0.0.0.0/0", "0.0.0.0/0", 4},
      {"fe80::1/10", "fe80::/10", 16},
      {"2001:db8::1", "2001:db8::1", 16},
      {"[2001:db8::1]/64", "2001:db8::/64", 16},
      {"", "", 0},
  };
  for (auto& c : cases) {
    io::NetMask m(c.text);
    EXPECT_STREQ(m.toString().c_str(), c.printed) << c.text;
    EXPECT_EQ(m.length(), c.length) << c.text;
  }
}

// The three messages separate a bad prefix length, a malformed address and a mask whose length
// differs from that of the address.
TEST(NetMaskTest, BadTexts) {
  struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"1.2.3.4/33", "Bad IP mask"},
      {"fe80::/129", "Bad IP mask"},
      {"1.2.3.4/", "Bad IP mask"},
      {"1.2.3.256", "Bad IP address/mask"},
      {"1..2", "Bad IP address/mask"},
      {"1.2.", "Bad IP address/mask"},
      {"-1.2.3.4", "Bad IP address/mask"},
      {"1.2.3.4/ffff::", "Mismatched IP mask"},
      {"fe80::/255.0.0.0", "Mismatched IP mask"},
      {"fe80::zz", "Bad IP address/mask"},
      // Trailing text is refused rather than ignored.
      {"1.2.3.4x", "Bad IP address/mask"},
      {"1.2.3.4.5", "Bad IP address/mask"},
      {"10 junk", "Bad IP address/mask"},
      {"10.0.0.0/8x", "Bad IP mask"},
      {"10.0.0.0/8 ", "Bad IP mask"},
  };
  for (auto& c : cases) {
    try {
      io::NetMask m(c.text);
      ADD_FAILURE() << c.text << " gave " << m.toString().c_str();
    } catch (io::NetMask::Exception& e) {
      // Only the mask's own exception type is caught, so an error of another type leaves the test
      // body and fails the test.
      EXPECT_STREQ(e.str(), c.error) << c.text;
    }
  }
}

TEST(NetMaskTest, Matching) {
  io::NetMask ll("fe80::1/10");
  EXPECT_TRUE(ll.matches("fe80::abcd"));
  // A prefix of 10 fixes the bits 1111 1110 10. The group febf still begins with them, while fec0
  // begins with 1111 1110 11.
  EXPECT_TRUE(ll.matches("[febf::1]"));
  EXPECT_FALSE(ll.matches("fec0::1"));
  EXPECT_FALSE(ll.matches("2001:db8::1"));
  io::NetMask net("10.0.0.0/8");
  EXPECT_TRUE(net.matches(io::IpInfo("10.255.0.1", 5900)));
  EXPECT_FALSE(net.matches("11.0.0.1"));
  EXPECT_FALSE(net.matches("::a00:1"));
  // A prefix of 0 still covers one family only, unlike the empty mask below, which takes both.
  EXPECT_FALSE(io::NetMask("0.0.0.0/0").matches("::1"));
  EXPECT_TRUE(io::NetMask("0.0.0.0/0").matchesAll());
  EXPECT_TRUE(io::NetMask("").matches("::1"));
  EXPECT_TRUE(io::NetMask("").matchesAll());
  EXPECT_FALSE(net.matchesAll());
  EXPECT_THROW(net.matches("host"), io::GetAddrInfoException);
}

struct FilterCase {
  const char* text;
  const char* peer;
  int action;
};

TEST(IpFilterTest, RuleOrder) {
  const FilterCase cases[] = {
      {"+10.0.0.0/8,-", "10.1.2.3", io::IpFilter::ACCEPT},
      {"+10.0.0.0/8,-", "192.168.0.1", io::IpFilter::REJECT},
      {"?192.168.0.0/16", "192.168.3.4", io::IpFilter::QUERY},
      {"?192.168.0.0/16", "10.0.0.1", io::IpFilter::REJECT},
      {"+,-10.0.0.1", "10.0.0.1", io::IpFilter::ACCEPT},
      {"-10.0.0.1,+", "10.0.0.1", io::IpFilter::REJECT},
      {"-10.0.0.1,+", "10.0.0.2", io::IpFilter::ACCEPT},
      {"?10.0.0.1,+10.0.0.0/8,-", "10.0.0.1", io::IpFilter::QUERY},
      // Blanks around a rule do not change it.
      {"+10.0.0.0/8 ,-", "10.1.2.3", io::IpFilter::ACCEPT},
      {" -203.0.113.7 , +", "203.0.113.7", io::IpFilter::REJECT},
      {"\t-203.0.113.7\t,+", "203.0.113.7", io::IpFilter::REJECT},
      {"\t-203.0.113.7\t,+", "203.0.113.8", io::IpFilter::ACCEPT},
      {"+10/8, ,-", "10.0.0.1", io::IpFilter::ACCEPT},
      // A rule that does not parse rejects everyone rather than vanishing.
      {"x1.2.3.4,+", "1.2.3.4", io::IpFilter::REJECT},
      {"-203.0.113.7/33,+", "198.51.100.1", io::IpFilter::REJECT},
      {"-203.0.113.7 /24,+", "198.51.100.1", io::IpFilter::REJECT},
      {"-203.0.113.7\t/24,+", "198.51.100.1", io::IpFilter::REJECT},
      {"", "127.0.0.1", io::IpFilter::REJECT},
      {"+::1", "::1", io::IpFilter::ACCEPT},
      {"+::1", "127.0.0.1", io::IpFilter::REJECT},
      {"+0.0.0.0/0", "::1", io::IpFilter::REJECT},
  };
  for (const FilterCase& c : cases) {
    io::IpFilter f(c.text);
    EXPECT_EQ(f.verify(io::IpInfo(c.peer, 5900)), c.action) << c.text << " " << c.peer;
  }
}

TEST(IpFilterTest, InvalidFilterIsRefusedAndRejectsEveryPeer) {
  // Set up before the filter exists, so that messages from its construction on can be counted
  // below.
  iotest::ScopedLog log("IpFilter:iotest:100");
  io::IpFilter bad("+10/8, -203.0.113.7/33 ,+");
  EXPECT_FALSE(bad.valid());
  const char* why = "Invalid IP filter rule '-203.0.113.7/33': Bad IP mask";
  try {
    bad.throwIfInvalid();
    ADD_FAILURE() << "an invalid filter was not refused";
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.str(), why);
  }
  EXPECT_EQ(iotest::CaptureDest::instance().count("IpFilter", why), 1);
  // An invalid filter prints as a bare reject rule and not as the text it was given.
  EXPECT_STREQ(bad.toString().c_str(), "-");
  // Listeners stay open so that each refusal is logged.
  EXPECT_TRUE(bad.acceptsAnyOf(4));
  EXPECT_TRUE(bad.acceptsAnyOf(16));
  EXPECT_EQ(bad.verify(io::IpInfo("10.0.0.1", 5900)), io::IpFilter::REJECT);
  EXPECT_EQ(iotest::CaptureDest::instance().count(
                "IpFilter", (std::string(why) + ": rejecting 10.0.0.1").c_str()),
            1);
  EXPECT_TRUE(io::IpFilter(" +10/8 ").valid());
  EXPECT_NO_THROW(io::IpFilter("+10/8 ,-").throwIfInvalid());
}

TEST(IpFilterTest, TextFormAndFamilies) {
  // Nothing after a rule that matches everyone can take effect, so the printed form ends at the +.
  EXPECT_STREQ(io::IpFilter("+,-10.0.0.1").toString().c_str(), "+");
  EXPECT_STREQ(io::IpFilter("").toString().c_str(), "-");
  EXPECT_STREQ(io::IpFilter("?fe80::/10,+0.0.0.0/0").toString().c_str(), "?fe80::/10,+0.0.0.0/0");

  struct {
    const char* text;
    bool v4, v6;
  } fam[] = {
      {"", false, false},          {"+", true, true},
      {"+10/8", true, false},      {"-0.0.0.0/0,+", false, true},
      {"-10/8,+::1", false, true}, {"?::1,-", false, true},
  };
  for (auto& c : fam) {
    io::IpFilter f(c.text);
    EXPECT_EQ(f.acceptsAnyOf(4), c.v4) << c.text;
    EXPECT_EQ(f.acceptsFamily(16), c.v6) << c.text;
  }
  EXPECT_EQ(io::IpFilter::actionFromChar('?'), io::IpFilter::QUERY);
  EXPECT_THROW(io::IpFilter::actionFromChar('*'), plat::Exception);
  EXPECT_EQ(io::IpFilter::actionChar(7), '-');
}

// A transport that records what the filter does to it.
class FakeIo : public io::Io {
 public:
  explicit FakeIo(std::vector<std::string>* events) : events_(events) {}
  void setHandler(io::IoHandler*, bool) override {}
  // Writes flush and tell as two digits, so shutdown(true, false) is recorded as "shutdown 10".
  // The object then deletes itself, so it must come from new and must not be used afterwards.
  void shutdown(bool flush, bool tell) override {
    events_->push_back(std::string("shutdown ") + (flush ? "1" : "0") + (tell ? "1" : "0"));
    delete this;
  }
  const char* displayName() override { return "fake"; }
  const char* peerEndpoint() override { return ""; }
  const char* peerAddress() override { return ""; }
  const char* myEndpoint() override { return ""; }
  void setTimeout(int) override {}

 private:
  // Belongs to the test, because the record is read after this object is gone.
  std::vector<std::string>* events_;
};

// Notes whether the filter marked each transport as needing a query, then closes it. The flag has
// to be read first, since the shutdown deletes the transport.
class Acceptor : public io::IoAcceptor {
 public:
  void ioAccept(io::Io* io) override {
    flags.push_back(io->hasFlag("requiresQuery"));
    io->shutdown(true, false);
  }
  std::vector<bool> flags;
};

TEST(IpFilterTest, Apply) {
  std::vector<std::string> events;
  Acceptor acceptor;
  io::IpFilter f("+");
  f.acceptor = &acceptor;
  f.apply(new FakeIo(&events), io::IpFilter::ACCEPT);
  f.apply(new FakeIo(&events), io::IpFilter::QUERY);
  f.apply(new FakeIo(&events), io::IpFilter::REJECT);
  // Three transports give two entries, as the rejected one does not reach the acceptor; only the
  // QUERY one carries the flag.
  EXPECT_EQ(acceptor.flags, (std::vector<bool>{false, true}));
  // The first two shutdowns come from the acceptor. The last comes from the filter, which closes a
  // rejected transport without flushing.
  EXPECT_EQ(events, (std::vector<std::string>{"shutdown 10", "shutdown 10", "shutdown 00"}));
}

}  // namespace
