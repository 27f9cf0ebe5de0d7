// System authentication against real accounts and the real PAM stack: the
// fixture creates test users, a group and a PAM service of its own, and
// removes them again, also when a test fails.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/os/TestProgramCopy.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "kqcore/libs/sysauth/NameLookup.h"
#include "kqcore/libs/sysauth/SecurityPrincipal.h"
#include "kqcore/libs/sysauth/unix/CoprocessCheck.h"
#include "kqcore/libs/sysauth/unix/PamConversation.h"
#include "kqcore/libs/sysauth/unix/PamHelper.h"
#include "kqcore/libs/sysauth/unix/PamHelperCheck.h"
#include "kqcore/libs/sysauth/unix/TestAccounts_test.h"
#include "kqcore/libs/sysauth/unix/UnixSession.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"
#include "kqcore/libs/sysauth/unix/checkUserAccount.h"

namespace sysauth {
namespace {

using sysauth::test::run;
using sysauth::test::setPassword;

// A private system-log socket: the datagrams sessionLog sends.
class SyslogCapture {
 public:
  // Binds a datagram socket in a fresh directory and points the session log at it. The socket is
  // non-blocking so that lines() can drain what has arrived and stop.
  SyslogCapture() {
    char templ[] = "/tmp/kqsa-log-XXXXXX";
    dir_ = mkdtemp(templ) ? templ : "/tmp";
    path_ = dir_ + "/log";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    setSessionLogSocket(path_.c_str());
  }
  // The log is pointed away from this socket first, before its path disappears.
  ~SyslogCapture() {
    setSessionLogSocket(nullptr);
    close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  bool ok() const { return bound_; }
  // Every line received so far, with the "<85>ident: " prefix checked and
  // removed.
  std::vector<std::string> lines() {
    // The text starts three characters after the position of "]: ", so "<85>x[7]: session ended"
    // gives "session ended". A datagram of another shape is kept with "BAD:" in front, which makes
    // a comparison fail instead of hiding the line.
    std::vector<std::string> out;
    char buf[2048];
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) {
      std::string line(buf, size_t(n));
      size_t sep = line.find("]: ");
      if (line.rfind("<85>", 0) != 0 || sep == std::string::npos) {
        out.push_back("BAD:" + line);
        continue;
      }
      out.push_back(line.substr(sep + 3));
    }
    return out;
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  bool bound_ = false;
};

class SystemAuthTest : public ::testing::Test {
 protected:
  // The names contain the process id, for example kqsa123u and kqsa123g, so test programs running
  // at the same time do not share accounts. Without root the constructor stops after choosing
  // names, ready_ stays false and the tests skip themselves.
  SystemAuthTest() {
    kqauth::test::useEnglishAndAllLetters();
    // An earlier run that was killed never reached its destructor, so its accounts are cleared
    // here.
    if (geteuid() == 0) test::removeStaleTestAccounts("kqsa");
    std::string base = "kqsa" + std::to_string(getpid());
    user_ = base + "u";
    other_ = base + "o";
    alias_ = base + "a";
    group_ = base + "g";
    service_ = base + "pam";
    if (geteuid() != 0) return;
    ready_ = run("groupadd " + group_) && run("useradd -M -N -G " + group_ + " " + user_) &&
             run("useradd -M -N " + other_) && setPassword(user_, kPassword) &&
             setPassword(other_, kPassword);
    // The alias can be created only now because it needs the uid that useradd picked for the first
    // account. The -o option permits the duplicate uid, giving two names for one account.
    if (ready_) {
      os::UserInfo info;
      os::lookupUser(info, true, user_.c_str(), 0);
      uid_ = info.pw.pw_uid;
      ready_ = run("useradd -M -N -o -u " + std::to_string(uid_) + " -G " + group_ + " " + alias_);
    }
    std::ofstream pam("/etc/pam.d/" + service_);
    // nodelay turns off the pause pam_unix asks for after a failed password, which would slow each
    // wrong-password case.
    pam << "auth required pam_unix.so nodelay\naccount required pam_unix.so\n";
    pam.close();
    ready_ = ready_ && pam.good();
    pamApplicationNameParam().setParam(service_.c_str(), plat::kPriorityPreference);
  }
  // Runs for skipped tests too. The parameters and the principal text belong to the process, not
  // to the fixture, so a value left behind would change the tests that follow in the same program.
  ~SystemAuthTest() override {
    pamApplicationNameParam().resetToDefault(false);
    pamAccountCheckParam().resetToDefault(false);
    basicNameSearchParam().resetToDefault(false);
    setPrincipalText("");
    for (const std::string& u : {alias_, user_, other_}) run("userdel -f " + u);
    run("groupdel " + group_);
    unlink(("/etc/pam.d/" + service_).c_str());
  }

  static constexpr const char* kPassword = "Corr3ct horse!";
  bool ready_ = false;
  std::string user_, other_, alias_, group_, service_;
  uid_t uid_ = 0;
};

// GTEST_SKIP returns from the function it is used in, so this has to be used directly in a test
// body and before anything that needs the accounts.
#define REQUIRE_ACCOUNTS() \
  if (!ready_) GTEST_SKIP() << "needs root to create test accounts"

TEST_F(SystemAuthTest, UnixLookupComparesAccountsByUid) {
  REQUIRE_ACCOUNTS();
  NameLookupUnix lookup(user_.c_str());
  // The alias and the uid written as a number match although their text differs from the name
  // looked up, while another account, an unknown name and an empty one do not.
  const struct {
    std::string name;
    bool same;
  } cases[] = {
      {user_, true},   {alias_, true},       {std::to_string(uid_), true},
      {other_, false}, {"kqsa-none", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lookup.isUser(c.name.c_str()), c.same);
  }
  EXPECT_TRUE(lookup.isMemberOfGroup(group_.c_str()));
  EXPECT_FALSE(lookup.isMemberOfGroup("kqsa-no-such-group"));
  EXPECT_FALSE(lookup.isProcessUser());
  // The accounts exist only when the test runs as root, so root is the process user here.
  EXPECT_TRUE(NameLookupUnix("root").isProcessUser());
  EXPECT_THROW(NameLookupUnix("kqsa-none"), plat::Exception);
}

TEST_F(SystemAuthTest, MangledNamesAndTheBasicFallback) {
  REQUIRE_ACCOUNTS();
  // Both ways of adding a domain, after an @ and before a backslash, must lead to the same local
  // account and its groups.
  for (std::string name : {user_ + "@corp.example", "CORP\\" + user_}) {
    SCOPED_TRACE(name);
    NameLookupMangled lookup(name.c_str());
    EXPECT_TRUE(lookup.isUser(user_.c_str()));
    EXPECT_TRUE(lookup.isMemberOfGroup(group_.c_str()));
  }
  EXPECT_THROW(NameLookupMangled("kqsa-none@corp.example"), plat::Exception);
  // The account exists, yet the decorated name is refused as long as the basic search parameter is
  // off.
  EXPECT_THROW(createNameLookup((user_ + "@corp").c_str()), plat::Exception);
  basicNameSearchParam().setParam(true, plat::kPriorityPreference);
  // With the parameter on, a name without an account still gives a lookup that matches its
  // undecorated form, but it belongs to no group of the test. A name that does have an account
  // keeps its real group membership, as the last line checks.
  std::unique_ptr<NameLookup> basic = createNameLookup("kqsa-none@corp");
  EXPECT_TRUE(basic->isUser("kqsa-none"));
  EXPECT_FALSE(basic->isMemberOfGroup(group_.c_str()));
  EXPECT_TRUE(createNameLookup((user_ + "@corp").c_str())->isMemberOfGroup(group_.c_str()));
}

TEST_F(SystemAuthTest, PasswordAndAccountChecksInProcess) {
  REQUIRE_ACCOUNTS();
  UpcPamDirect upc;
  upc.setApplicationName(service_.c_str());
  // An unknown user gives the same plain false as a wrong or empty password. It does not raise an
  // exception that would tell the two apart.
  const struct {
    std::string user;
    const char* password;
    bool ok;
  } cases[] = {
      {user_, kPassword, true},
      {user_, "wrong", false},
      {user_, "", false},
      {"kqsa-none", kPassword, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.password);
    plat::String name(c.user.c_str());
    EXPECT_EQ(upc.check(name, c.password), c.ok);
  }
  // Sets the expiry date to day 0, the start of 1970, so the account has expired while its
  // password stays valid. The refusal below can then come only from the account rules.
  ASSERT_TRUE(run("chage -E 0 " + other_));
  plat::String name(other_.c_str());
  try {
    upc.check(name, kPassword);
    ADD_FAILURE() << "expired account passed";
  } catch (const kqauth::AuthDenied& e) {
    EXPECT_STREQ(e.str(), "Account expired");
  }
  // Same account and same password: with the account rules switched off, the expiry no longer
  // matters.
  upc.setAccountCheck(false);
  EXPECT_TRUE(upc.check(name, kPassword));

  pamAccountCheckParam().setParam(true, plat::kPriorityPreference);
  EXPECT_NO_THROW(checkUserAccount(user_.c_str()));
  EXPECT_THROW(checkUserAccount(other_.c_str()), kqauth::AuthDenied);
  // Switching the parameter off removes the checker altogether, so even the expired account gets
  // through checkUserAccount.
  pamAccountCheckParam().setParam(false, plat::kPriorityPreference);
  EXPECT_EQ(getUserAccountChecker(), nullptr);
  EXPECT_NO_THROW(checkUserAccount(other_.c_str()));

  // The application name selects a file in the PAM configuration directory, so names with a slash
  // or a leading dot must be rejected. The password is the right one, which leaves the name as the
  // reason for the exception.
  for (const char* app : {"../etc/passwd", ".hidden", "a/b"}) {
    UpcPamDirect bad;
    bad.setApplicationName(app);
    plat::String u(user_.c_str());
    EXPECT_THROW(bad.check(u, kPassword), plat::Exception) << app;
  }
}

// A request names the PAM service; the root coprocess's answerer keeps to
// its own `PamApplicationName` instead, so a peer naming a service that lets
// every password pass gets no further than with the right one.
TEST_F(SystemAuthTest, TheCoprocessChecksUnderItsOwnService) {
  REQUIRE_ACCOUNTS();
  std::string open = service_ + "open";
  {
    // The inner block closes the stream, so the service file is complete before PAM reads it.
    std::ofstream pam("/etc/pam.d/" + open);
    pam << "auth sufficient pam_permit.so\naccount sufficient pam_permit.so\n";
  }
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Both ends live on this one thread. Each step must therefore finish before the next: the client
  // writes, the server reads and answers, the client reads the result. Waiting for the result
  // before the server has had its turn would block.
  io::MsgIpc client(nullptr, "client", true), server(nullptr, "server", true);
  client.ioAccept(new io::FdIo(fds[0], true, false));
  server.ioAccept(new io::FdIo(fds[1], true, false));
  UpcPamIpc upc(&client);
  upc.setApplicationName(open.c_str());
  const struct {
    bool ownService;
    const char* password;
    bool passed;
  } cases[] = {
      {false, "wrong", true},  // the helper runs the server's choice
      {true, "wrong", false},
      {true, kPassword, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ownService ? "own service, " : "request's service, ") + c.password);
    // No pacing callback is passed, so the answer is already written when the server's readMessage
    // returns.
    PamRequestAnswerer answerer(c.ownService);
    server.addReader("UpcPam", &answerer);
    plat::String name(user_.c_str());
    ASSERT_TRUE(upc.writeRequest(name, c.password));
    server.readMessage("UpcPam");
    client.readMessage("UpcPamResult");
    EXPECT_EQ(upc.takeResult(name), c.passed);
    // The answerer ends with this loop pass but the server channel does not, so it must be taken
    // off the channel first.
    server.removeReader(&answerer);
  }
  unlink(("/etc/pam.d/" + open).c_str());
}

// Conversation requests as PAM would make them.
TEST(PamConversationTest, ConverseTurnsMessagesIntoRecords) {
  using M = PamConversation::Message;
  // Styles are Linux-PAM's: 1 hidden prompt, 2 visible prompt, 3 error, 4 information; 19 is its
  // PAM_CONV_ERR. Information alone needs no callback, but a prompt does. Two prompts in one call
  // fail because the callback has a single password to give, and errors end the conversation for a
  // callback that does not show them. A null answer0 means the first response is not compared.
  const struct {
    std::vector<M> messages;
    bool withCallback;
    int result;
    const char* answer0;
  } cases[] = {
      {{{1, "Password: "}}, true, 0, "secret"},
      {{{4, "  welcome "}, {1, "Password:"}}, true, 0, nullptr},
      {{{4, "notice"}}, false, 0, nullptr},
      {{{1, "Password:"}}, false, 19, nullptr},
      {{{1, "Password:"}, {2, "Token:"}}, true, 19, nullptr},
      {{{3, " bad one "}, {3, "worse"}}, true, 19, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messages.size());
    // The callback gives its password once, so each case needs a new one.
    PamSingleConversationCallback cb("secret");
    PamConversation::setRunningCallback(c.withCallback ? &cb : nullptr);
    // converse takes an array of pointers to messages, the Linux-PAM form, not an array of
    // messages.
    std::vector<const M*> ptrs;
    for (const M& m : c.messages) ptrs.push_back(&m);
    PamConversation::Response* resp = nullptr;
    int rc = PamConversation::converse(int(ptrs.size()), ptrs.data(), &resp, nullptr);
    PamConversation::setRunningCallback(nullptr);
    EXPECT_EQ(rc, c.result);
    // The caller owns the response array and the strings in it and releases both with free, as PAM
    // would. Entries for messages that asked nothing may be null, which free accepts.
    if (rc == 0 && resp) {
      if (c.answer0) {
        EXPECT_STREQ(resp[0].resp, c.answer0);
      }
      for (size_t i = 0; i < ptrs.size(); i++) std::free(resp[i].resp);
    }
    std::free(resp);
  }
}

// A callback that shows errors to a person gets them as records of their
// own, between the others, and the conversation goes on.
TEST(PamConversationTest, ErrorsReachACallbackThatShowsThem) {
  class Showing : public PamConversationCallback {
   public:
    bool handle(std::vector<PamPrompt>& prompts) override {
      for (PamPrompt& p : prompts) {
        seen += std::to_string(p.kind) + ":" + p.text.c_str() + ";";
        // Kinds 0 and 1 are the input prompts; notices and errors get no answer.
        if (p.kind <= 1) p.answer = plat::SecureString("new");
      }
      return true;
    }
    bool showsErrors() const override { return true; }
    std::string seen;
  } cb;
  using M = PamConversation::Message;
  // The styles 3, 4, 1 should come out as kinds 3, 2, 0 in the same order, with the blanks around
  // " Password expired " removed.
  const M messages[] = {{3, " Password expired "}, {4, "Changing"}, {1, "New password:"}};
  const M* ptrs[] = {&messages[0], &messages[1], &messages[2]};
  PamConversation::setRunningCallback(&cb);
  PamConversation::Response* resp = nullptr;
  int rc = PamConversation::converse(3, ptrs, &resp, nullptr);
  PamConversation::setRunningCallback(nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(cb.seen, "3:Password expired;2:Changing;0:New password:;");
  ASSERT_NE(resp, nullptr);
  // Responses line up with messages by index: the error at 0 has a null entry, and the prompt at 2
  // carries the answer.
  EXPECT_EQ(resp[0].resp, nullptr);
  EXPECT_STREQ(resp[2].resp, "new");
  for (int i = 0; i < 3; i++) std::free(resp[i].resp);
  std::free(resp);
}

TEST_F(SystemAuthTest, SessionsLogAndKeepTheirOwnPermissions) {
  REQUIRE_ACCOUNTS();
  SyslogCapture syslog;
  ASSERT_TRUE(syslog.ok());
  // The group entry gives its members v, while the entry with the exclamation mark denies v to the
  // other account.
  setPrincipalText(("%" + group_ + ":v," + other_ + ":!v").c_str());
  rdr::MemOutStream saved;
  {
    UnixSession granted(user_.c_str(), "SystemAuth");
    EXPECT_TRUE(granted.isAuthorised());
    UnixSession refused(other_.c_str(), "SystemAuth");
    EXPECT_FALSE(refused.isAuthorised());
    granted.serialize(saved);
    // Marks the session as handed over, which adds ", transfer out" to the line logged when it
    // ends.
    granted.setTransferredOut(true);

    // The alias has another name but the same uid, so merging succeeds and both backends are
    // listed. A session of a different account must throw.
    UnixSession sameAccount(alias_.c_str(), "Root");
    EXPECT_NO_THROW(granted.merge(sameAccount));
    EXPECT_EQ(granted.getBackends().size(), 2u);
    UnixSession otherAccount(other_.c_str(), "Root");
    EXPECT_THROW(granted.merge(otherAccount), kqauth::AuthFailure);
    // A session that is not tied to a Unix account merges without an error, but neither its name
    // nor its f permission shows up in the result.
    kqauth::SSessionWithPerms plain("someone", "Radius", kqauth::Permissions("f"));
    granted.merge(plain);
    EXPECT_STREQ(granted.getUserName(), user_.c_str());
    EXPECT_TRUE(granted.getPermissions() == kqauth::Permissions("v"));
  }
  // The group lost its rights before the session arrived elsewhere.
  setPrincipalText(("%" + group_ + ":!v,*:k").c_str());
  {
    // Rebuilding the session evaluates the permissions against the current principal text, so the
    // v held when it was saved is not carried over.
    rdr::MemInStream in(saved.data(), int(saved.length()));
    UnixSession transferred(in);
    EXPECT_FALSE(transferred.getPermissions().isGranted('v'));
  }
  // The log writes permissions in canonical form, so the expected text is produced the same way
  // instead of being spelled out.
  kqauth::Permissions view("v");
  view.canonicalise();
  std::string v = view.toString();
  // The first four lines follow the order of construction. The next four follow destruction, which
  // runs backwards through the block: the other account, the alias, the refused session, then the
  // first one. Refused sessions log an end as well, and the plain session logs nothing. Moving a
  // declaration above changes this list.
  std::vector<std::string> expected = {
      "session started: user " + user_ + " permissions " + v,
      "session rejected: user " + other_ + " permission denied",
      "session started: user " + alias_ + " permissions " + v,
      "session rejected: user " + other_ + " permission denied",
      "session ended: user " + other_,
      "session ended: user " + alias_,
      "session ended: user " + other_,
      "session ended: user " + user_ + ", transfer out",
      "session rejected: user " + user_ + " permission denied, transfer in",
      "session ended: user " + user_,
  };
  EXPECT_EQ(syslog.lines(), expected);
}

TEST_F(SystemAuthTest, VerifierRefusesWithoutLeakingThePassword) {
  REQUIRE_ACCOUNTS();
  SyslogCapture syslog;
  ASSERT_TRUE(syslog.ok());
  setPrincipalText("*:d");
  UserPasswdVerifierUnix& v = UserPasswdVerifierUnix::instance();
  std::unique_ptr<kqauth::SSession> s = v.verify(nullptr, user_.c_str(), kPassword);
  ASSERT_TRUE(s);
  EXPECT_STREQ(s->getUserName(), user_.c_str());
  // Ends the session now, so that its start and end lines take indexes 0 and 1 and the refusals
  // begin at index 2.
  s.reset();
  std::string longName(256, 'a');
  const struct {
    std::string user;
    const char* password;
  } refused[] = {{user_, "wrong"}, {"", kPassword}, {longName, kPassword}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.user.size());
    EXPECT_FALSE(v.verify(nullptr, c.user.c_str(), c.password));
  }
  std::vector<std::string> lines = syslog.lines();
  // Two lines come from the accepted session and one from each of the three refusals.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "authentication failed: user " + user_);
  EXPECT_EQ(lines[3], "authentication failed: empty user name");
  // Two of the refusals were given the real password, so a log line that quoted its input would be
  // caught here.
  for (const std::string& l : lines) EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
}

class HelperTest : public SystemAuthTest {
 protected:
  // The helper is copied below a directory that only root can change, because root refuses to run
  // a helper from anywhere else.
  HelperTest() : copy_(KTVQPAMHELPER_PATH, os::TestProgramCopy::rootTrustedBase()) {}
  os::TestProgramCopy copy_;
};

TEST_F(HelperTest, HelperAnswersChecksInItsOwnProcess) {
  REQUIRE_ACCOUNTS();
  ASSERT_TRUE(copy_.ok());
  UpcPamViaHelper upc;
  upc.setHelperPath(copy_.path().c_str());
  upc.setApplicationName(service_.c_str());
  plat::String name(user_.c_str());
  EXPECT_TRUE(upc.check(name, kPassword));
  // The user name travels to the helper and back, and must return unchanged.
  EXPECT_STREQ(name.c_str(), user_.c_str());
  EXPECT_FALSE(upc.check(name, "wrong"));

  ASSERT_TRUE(run("chage -E 0 " + other_));
  UacPamViaHelper uac;
  uac.setHelperPath(copy_.path().c_str());
  uac.setApplicationName(service_.c_str());
  plat::String expired(other_.c_str());
  // The helper's refusal closes the connection as it would in process.
  try {
    // An account check looks only at the account rules, so an empty password will do.
    uac.check(expired, "");
    ADD_FAILURE() << "expired account passed";
  } catch (const rfb::ConnClose& e) {
    // Text, type and reason all crossed the channel as separate fields of a status 3 result, and
    // the exception was built again from them on this side.
    EXPECT_STREQ(e.str(), "Account expired");
    EXPECT_STREQ(e.type(), "AuthDenied");
    EXPECT_EQ(e.reason(), rfb::ConnClose::kRefused);
  }
  // A helper a non-root user could replace is never run by root.
  std::string loose = copy_.write("loose", "#!/bin/sh\nexit 0\n", 0777);
  UpcPamViaHelper untrusted;
  untrusted.setHelperPath(loose.c_str());
  try {
    untrusted.check(name, kPassword);
    ADD_FAILURE() << "a loose helper ran";
  } catch (const plat::Exception& e) {
    // The path appears twice because the file to run and the file that others may change are the
    // same one here.
    EXPECT_EQ(std::string(e.str()), "Refusing to run " + loose +
                                        " as root: accounts other than root may change " + loose +
                                        "; move the programs to a directory that only root can "
                                        "change, as every directory above it");
  }
}

// What the helper process shows to others: PAM runs a script of the test
// first, which records the helper's argument vector and environment.
TEST_F(HelperTest, PasswordStaysOutOfTheHelpersArgumentsAndEnvironment) {
  REQUIRE_ACCOUNTS();
  ASSERT_TRUE(copy_.ok());
  std::string seen = copy_.dir() + "/seen";
  std::string script = copy_.write(
      "record", "#!/bin/sh\ncat /proc/$PPID/cmdline /proc/$PPID/environ > " + seen + "\n", 0755);
  ASSERT_FALSE(script.empty());
  std::string recording = service_ + "rec";
  {
    std::ofstream pam("/etc/pam.d/" + recording);
    // The recording step comes first in the stack, so it runs while the helper is in the middle of
    // the check.
    pam << "auth required pam_exec.so " << script
        << "\nauth required pam_unix.so nodelay\naccount required pam_unix.so\n";
  }
  UpcPamViaHelper upc;
  upc.setHelperPath(copy_.path().c_str());
  upc.setApplicationName(recording.c_str());
  plat::String name(user_.c_str());
  bool ok = upc.check(name, kPassword);
  unlink(("/etc/pam.d/" + recording).c_str());
  EXPECT_TRUE(ok);
  std::ifstream in(seen);
  std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Finding the mode argument proves that the recording took place. Without it, the missing
  // password on the next line would prove nothing.
  EXPECT_NE(recorded.find("-mode=Upc"), std::string::npos);
  EXPECT_EQ(recorded.find(kPassword), std::string::npos);
}

// A PAM stack that holds the check until the test lets it go: the answer
// comes through the event loop, which keeps running meanwhile.
class AsyncHelperTest : public HelperTest, public PamHelperCheck::Callback {
 protected:
  void checkDone(bool passed, const char* user) override {
    results.push_back(std::string(passed ? "passed " : "refused ") + user);
  }
  void checkFailed(const plat::Exception& e) override {
    results.push_back(std::string("failed ") + e.type() + " " + e.str());
  }
  // A PAM service whose first step waits for the file "go" (or for the
  // directory to go away with the fixture).
  std::string slowService() {
    // The loop also ends when the directory disappears, so a script still waiting at the end of a
    // test does not run on for good.
    std::string script =
        copy_.write("wait",
                    "#!/bin/sh\nd=" + copy_.dir() +
                        "\nwhile [ -d $d ] && [ ! -e $d/go ]; do sleep 0.05; done\n",
                    0755);
    std::string name = service_ + "rec";
    std::ofstream pam("/etc/pam.d/" + name);
    pam << "auth required pam_exec.so " << script
        << "\nauth required pam_unix.so nodelay\naccount required pam_unix.so\n";
    return name;
  }
  // Runs the loop until `n` results have arrived (bounded generously).
  void runUntil(size_t n) {
    // At most 600 rounds of 100 ms, about a minute. When the time is up it returns quietly, and
    // the caller's comparison of the results reports the failure.
    for (int i = 0; i < 600 && results.size() < n; i++) loop.processEvents(100);
  }
  ~AsyncHelperTest() override { unlink(("/etc/pam.d/" + service_ + "rec").c_str()); }

  io::FdSelectManager loop;
  std::vector<std::string> results;
};

TEST_F(AsyncHelperTest, SlowChecksCompleteThroughTheLoop) {
  REQUIRE_ACCOUNTS();
  ASSERT_TRUE(copy_.ok());
  std::string service = slowService();
  // Two checks of their own, each with its own helper process, run at the same time on one loop.
  PamHelperCheck good(this, false, copy_.path().c_str());
  PamHelperCheck bad(this, false, copy_.path().c_str());
  good.start(user_.c_str(), kPassword, service.c_str(), true);
  bad.start(user_.c_str(), "wrong", service.c_str(), true);
  // Both helpers are still held by PAM: nothing has been answered.
  loop.processEvents(50);
  EXPECT_TRUE(results.empty());
  // Creating this file releases both waiting scripts.
  ASSERT_FALSE(copy_.write("go", "", 0644).empty());
  runUntil(2);
  // Two separate processes finish in either order, so the results are sorted before they are
  // compared.
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{"passed " + user_, "refused " + user_}));
}

TEST_F(AsyncHelperTest, SilentHelperTimesOutAndBadInputIsRefused) {
  REQUIRE_ACCOUNTS();
  ASSERT_TRUE(copy_.ok());
  std::string service = slowService();
  PamHelperCheck stuck(this, false, copy_.path().c_str());
  // The file "go" is never written in this test, so the time-out is the only way this check can
  // end.
  stuck.setTimeoutMs(300);
  stuck.start(user_.c_str(), kPassword, service.c_str(), true);
  runUntil(1);
  ASSERT_EQ(results.size(), 1u);
  // The two blanks are intended: checkFailed writes "failed ", the exception's type, a blank and
  // the text, and the type of a plain exception is empty.
  EXPECT_EQ(results[0].rfind("failed  Timed out", 0), 0u) << results[0];

  PamHelperCheck tooLong(this, false, copy_.path().c_str());
  // The refusal arrives from inside start, before any helper exists, so the loop need not run
  // before the count is checked.
  tooLong.start(std::string(256, 'u').c_str(), kPassword, service.c_str(), true);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1], "refused " + std::string(256, 'u'));
}

// The channel's far end is a test peer that answers as it likes.
class PeerChannel {
 public:
  PeerChannel() {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    peerFd_ = fds[1];
    auto* io = new io::FdIo(fds[0], true, false);
    io->setTimeout(kCheckTimeoutMs);
    channel.ioAccept(io);
  }
  // The thread is joined before the descriptor it duplicates is closed.
  ~PeerChannel() {
    if (peer_.joinable()) peer_.join();
    close(peerFd_);
  }
  // Writes a result message with `body` after the name; the request stays
  // unread.
  void answer(const std::string& resultName, const std::vector<uint8_t>& body) {
    // The reply is written from a thread because the test thread is busy inside the blocking
    // check. Name and body are captured by value, so the caller's arguments may go away meanwhile.
    peer_ = std::thread([this, resultName, body] {
      // The thread works on a duplicate, so the peer's end stays open until the destructor runs.
      // The checking side can then still send its request after the thread has finished.
      int fd = dup(peerFd_);
      io::MsgIpc peer(nullptr, "peer", true);
      auto* pio = new io::FdIo(fd, true, false);
      pio->setTimeout(kCheckTimeoutMs);
      peer.ioAccept(pio);
      rdr::FramedOutStream& out = peer.writeMsg(resultName.c_str());
      out.writeBytes(body.data(), int(body.size()));
      out.endMsg(true);
    });
  }
  io::MsgIpc channel{nullptr, "PamHelper", true};

 private:
  int peerFd_ = -1;
  std::thread peer_;
};

TEST(UpcIpcTest, RepliesAreReadWithinTheirLimits) {
  kqauth::test::useEnglishAndAllLetters();
  // Laid out as PamRequestAnswerer writes it: status 0, a 32-bit length of 5, then "carol".
  std::vector<uint8_t> renamed = {0, 0, 0, 0, 5, 'c', 'a', 'r', 'o', 'l'};
  // The length bytes 0x13 0x88 are 5000, and as many characters follow. The message is well
  // formed, so only the limit on the result text can make it fail.
  std::vector<uint8_t> tooLong = {0, 0, 0, 0x13, 0x88};
  tooLong.resize(tooLong.size() + 5000, 'x');
  // Status 3 with the message "nope" behind a 32-bit length, the type "Type" behind a one-byte
  // length, and the reason 13 as the last 32-bit number.
  std::vector<uint8_t> closeIt = {3, 0,   0,   0,   4,   'n', 'o', 'p', 'e',
                                  4, 'T', 'y', 'p', 'e', 0,   0,   0,   13};
  {
    PeerChannel p;
    UpcPamIpc upc(&p.channel);
    p.answer("UpcPamResult", renamed);
    plat::String user("bob");
    EXPECT_TRUE(upc.check(user, "pw"));
    // The name in the reply replaces the one that was asked about, so callers must go on with the
    // returned name.
    EXPECT_STREQ(user.c_str(), "carol");
  }
  {
    PeerChannel p;
    UpcPamIpc upc(&p.channel);
    p.answer("UpcPamResult", tooLong);
    plat::String user("bob");
    EXPECT_THROW(upc.check(user, "pw"), plat::Exception);
  }
  {
    PeerChannel p;
    UpcPamIpc upc(&p.channel);
    p.answer("UpcPamResult", closeIt);
    plat::String user("bob");
    try {
      upc.check(user, "pw");
      ADD_FAILURE();
    } catch (const rfb::ConnClose& e) {
      EXPECT_STREQ(e.str(), "nope");
      EXPECT_STREQ(e.type(), "Type");
      EXPECT_EQ(e.reason(), 13u);
    }
  }
  {
    // Refused before anything is sent: a cut name would be another account.
    PeerChannel p;
    UpcPamIpc upc(&p.channel);
    plat::String user(std::string(256, 'u').c_str());
    // The peer has no answer prepared, so the false can come only from the length test made before
    // sending.
    EXPECT_FALSE(upc.check(user, "pw"));
  }
}

// A coprocess of the test's own on a thread: answers each request with the
// next of the scripted results (status and user name), in order, and ends
// when they are used up (or, with `hold`, stays silent until the end).
class ScriptedCoprocess : public io::MsgIpc::Reader {
 public:
  struct Reply {
    unsigned status;
    std::string user;
  };
  ScriptedCoprocess(std::vector<Reply> replies, bool hold)
      : replies_(std::move(replies)), hold_(hold) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    channel.ioAccept(new io::FdIo(fds[0], true, false));
    peerFd_ = fds[1];
    // Started last, when the replies and the peer descriptor that serve uses are in place.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedCoprocess() override {
    // The shutdown wakes a thread that is still blocked reading, which join would otherwise wait
    // for. The descriptor is closed only after the thread has stopped using it.
    shutdown(peerFd_, SHUT_RDWR);
    thread_.join();
    close(peerFd_);
  }
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc* peer) override {
    // The user name is kept so that the order of requests can be compared. The rest of the request
    // is read to its end and thrown away.
    requested.push_back(in.readString8(false).c_str());
    while (!in.atEnd()) in.readU8();
    if (next_ >= replies_.size()) return true;
    const Reply& r = replies_[next_++];
    rdr::FramedOutStream& out = peer->writeMsg("UpcPamResult");
    // A script can use statuses 0 and 1. The higher ones would need a message and more fields,
    // which are not written here.
    out.writeU8(uint8_t(r.status));
    if (r.status == 0) out.writeString32(r.user.c_str(), 1024);
    out.endMsg(true);
    return true;
  }
  // The loop watches this end.
  io::MsgIpc channel{nullptr, "root", false};
  std::vector<std::string> requested;

 private:
  void serve() {
    io::MsgIpc peer(nullptr, "peer", true);
    peer.addReader("UpcPam", this);
    // The descriptor is passed without ownership because the destructor still shuts it down and
    // closes it.
    peer.ioAccept(new io::FdIo(peerFd_, false, false));
    try {
      while (hold_ || next_ < replies_.size()) peer.readMessage(nullptr);
    } catch (const plat::Exception&) {
    }
    peer.removeReader(this);
    // Once the script is used up the connection ends, and checks still waiting see a closed
    // channel. With `hold` it stays open and silent, which is what a time-out needs.
    if (!hold_) shutdown(peerFd_, SHUT_RDWR);
  }
  std::vector<Reply> replies_;
  bool hold_;
  size_t next_ = 0;
  int peerFd_ = -1;
  std::thread thread_;
};

// Needs neither root nor real accounts, since a scripted peer stands at the other end of the
// channel.
class CoprocessCheckTest : public ::testing::Test, public PamHelperCheck::Callback {
 protected:
  void checkDone(bool passed, const char* user) override {
    results.push_back(std::string(passed ? "passed " : "refused ") + user);
  }
  void checkFailed(const plat::Exception& e) override {
    results.push_back(std::string("failed ") + e.str());
  }
  void runUntil(size_t n) {
    // At most 300 rounds of 20 ms, about six seconds.
    for (int i = 0; i < 300 && results.size() < n; i++) loop.processEvents(20);
  }
  io::FdSelectManager loop;
  std::vector<std::string> results;
};

// Several viewers' checks under way at once: the answers come in request
// order, a withdrawn check's answer is dropped, and the loop is never held.
TEST_F(CoprocessCheckTest, AnswersReachTheirChecksInOrder) {
  // The replies belong to alice, bob and dave in that order. The one for alice must be consumed
  // although her check is gone by then; if it were left in the queue, bob would be reported as
  // "first" instead of "carol".
  ScriptedCoprocess peer({{0, "first"}, {0, "carol"}, {1, ""}}, false);
  UpcPamIpc upc(&peer.channel);
  auto withdrawn = std::make_unique<CoprocessCheck>(this, &upc);
  CoprocessCheck second(this, &upc), third(this, &upc);
  withdrawn->start("alice", "pw");
  second.start("bob", "pw");
  third.start("dave", "pw");
  // Withdrawn after its request was sent, so the peer still answers it.
  withdrawn.reset();
  CoprocessCheck tooLong(this, &upc);
  tooLong.start(std::string(256, 'u').c_str(), "pw");
  ASSERT_EQ(results.size(), 1u) << "a name too long is refused before anything is sent";
  runUntil(3);
  EXPECT_EQ(results, (std::vector<std::string>{"refused " + std::string(256, 'u'), "passed carol",
                                               "refused dave"}));
  // The withdrawn request did reach the peer, while the name that was too long did not.
  EXPECT_EQ(peer.requested, (std::vector<std::string>{"alice", "bob", "dave"}));
}

TEST_F(CoprocessCheckTest, SilenceTimesOutAndAClosedChannelFailsTheRest) {
  {
    ScriptedCoprocess silent({}, true);
    UpcPamIpc upc(&silent.channel);
    CoprocessCheck check(this, &upc);
    check.setTimeoutMs(100);
    check.start("bob", "pw");
    runUntil(1);
  }
  {
    // One reply for two requests: the first check is answered, then the peer ends the connection
    // and the second one is left without an answer.
    ScriptedCoprocess ending({{1, ""}}, false);
    UpcPamIpc upc(&ending.channel);
    CoprocessCheck answered(this, &upc), orphaned(this, &upc);
    answered.start("bob", "pw");
    orphaned.start("carol", "pw");
    // Counts to three because the result of the time-out above is still in the list.
    runUntil(3);
  }
  EXPECT_EQ(results, (std::vector<std::string>{"failed Timed out waiting for the root coprocess",
                                               "refused bob", "failed Coprocess channel closed"}));
}

// A socket whose peer is `uid`: accepted from a child that connects as it.
int socketFromPeer(uid_t uid) {
  char templ[] = "/tmp/kqsa-sock-XXXXXX";
  if (!mkdtemp(templ)) return -1;
  // mkdtemp creates the directory for its owner alone, and connecting also needs write permission
  // on the socket. Both are opened up so that the unprivileged child can reach it.
  chmod(templ, 0777);
  std::string path = std::string(templ) + "/s";
  int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  chmod(path.c_str(), 0777);
  // Listening starts before the fork, so the child cannot try to connect too early.
  listen(l, 1);
  pid_t child = fork();
  if (child == 0) {
    // The child changes its uid before it connects, because the kernel records the peer's identity
    // at that moment. It leaves through _exit so that the test program's exit handlers and
    // destructors do not run twice.
    if (setuid(uid) != 0) _exit(1);
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    _exit(connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 1);
  }
  int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  int status = 0;
  // Reaps the child. The accepted socket still reports the child's uid afterwards.
  waitpid(child, &status, 0);
  close(l);
  unlink(path.c_str());
  rmdir(templ);
  return fd;
}

TEST_F(SystemAuthTest, CoprocessDescriptorMustBeRootsSocket) {
  REQUIRE_ACCOUNTS();
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // Both ends of a socket pair carry the identity of the process that made them, here root, which
  // makes this the one acceptable descriptor.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int dgram[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, dgram), 0);
  int fromUser = socketFromPeer(uid_);
  ASSERT_GE(fromUser, 0);
  // Duplicating and closing at once yields a number that is well formed but no longer open.
  int closed = dup(pipeFds[0]);
  close(closed);
  const struct {
    std::string value;
    int expected;
  } cases[] = {
      {std::to_string(pair[0]), pair[0]},
      {std::to_string(pair[0]) + "x", -1},
      {"", -1},
      {"-1", -1},
      {std::to_string(closed), -1},
      {std::to_string(pipeFds[0]), -1},
      {std::to_string(dgram[0]), -1},
      {std::to_string(fromUser), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(acceptCoprocessFd(c.value.c_str()), c.expected);
  }
  // Root never talks to a coprocess.
  EXPECT_EQ(getRootHelperIpc(), nullptr);
  for (int fd : {pipeFds[0], pipeFds[1], pair[0], pair[1], dgram[0], dgram[1], fromUser}) close(fd);
}

}  // namespace
}  // namespace sysauth
