// The command side of a cloud membership change: runs one directory
// operation (register with a join token, unregister, or renew) on the
// process's main loop until it ends or times out, stores the outcome in the
// credentials file, turns the directory's failures into texts for the user,
// and then tells a running server to reload. One object per command.
//
//   hostedremoteaccess::ServerRegistrationApp app(joinMgr);
//   app.join(tokenArg, groups, name, -1);  // throws with the text to print
#pragma once

#include <memory>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "libs/hostedremoteaccess/ServerOperations.h"

namespace hostedremoteaccess {

class JoinMgr;

class ServerRegistrationApp : public ServerOpsCallback, private plat::Timer::Callback {
 public:
  static constexpr int kTimeoutMs = 60000;

  // `joinMgr` (not owned) gives the store, the credentials and the client.
  explicit ServerRegistrationApp(JoinMgr& joinMgr);
  ~ServerRegistrationApp() override;
  ServerRegistrationApp(const ServerRegistrationApp&) = delete;
  ServerRegistrationApp& operator=(const ServerRegistrationApp&) = delete;

  // Each flow returns on success and throws on failure: a
  // hosted::HostedException for the directory's refusals (code and kind
  // kept), else a plat::Exception with the text for the user. A join
  // manager that could not start fails every flow with its error, and so
  // does a loop stopped before the directory answered.
  //
  // `name` null keeps the gathered name; `displayNumber` below 0 is none.
  void join(const char* tokenArg, const plat::StringSet& groupNames, const char* name,
            int displayNumber);
  // Fails at once when not joined.
  void leave();
  // A renewal, only while joined (otherwise nothing happens).
  void refresh(int displayNumber);
  // The commands' status refresh: refresh(), and for a server the directory
  // deleted the file erased, the join manager reloaded and a running server
  // told. Other failures throw.
  void statusRefresh(int displayNumber);
  // The join command. Unless `rejoin`, a token of the team the stored
  // credentials name first gets a status refresh, and the join follows only
  // when that failed or left the server unjoined. Both run in one pass of the
  // loop, which cannot be run again. True: already joined, nothing
  // registered.
  bool joinUnlessJoined(const char* tokenArg, const plat::StringSet& groupNames, const char* name,
                        int displayNumber, bool rejoin);

 protected:
  // Sends "reload" to a running server of this mode; none running is fine.
  virtual void tellServerToReload();

 private:
  // ServerOpsCallback
  void registrationComplete(const SCredentialsData& record, bool notAllGroupsAdded) override;
  void serverRead(plat::SharedPtr<DirServerEntry>) override {}
  void serverUnregistered() override;
  void serverOpFailed(const hosted::HostedException& error) override;
  void serverOpRetrying(int delayMs) override;
  // plat::Timer::Callback
  bool handleTimeout(plat::Timer* timer) override;

  struct JoinArgs {
    plat::String token;
    plat::StringSet groupNames;
    plat::String name;
    int displayNumber;
  };

  void checkInit() const;
  void startJoin(const JoinArgs& args);
  void startRefresh(int displayNumber);
  void run();
  void finish();
  // Erases the file of a server the directory deleted and reloads.
  void forgetDeletedServer();
  // The already-joined check said no: the join runs next, from the loop.
  void joinNext();

  JoinMgr& joinMgr_;
  std::unique_ptr<ServerOperations> ops_;
  plat::Timer timeout_;
  plat::Timer next_;
  // The join waiting for the already-joined check's renewal.
  std::unique_ptr<JoinArgs> pendingJoin_;
  bool alreadyJoined_ = false;
  // The team the join's token names, or null.
  plat::String tokenTeam_;
  std::unique_ptr<plat::Exception> result_;
  // The operation ended or timed out, as opposed to the loop being stopped
  // from elsewhere (a signal).
  bool ended_ = false;
};

// The user's text for a directory failure: fixed texts for the codes the
// user can act on, the details appended for network trouble, else the
// failure's own text; at most what an exception holds.
plat::String registrationErrorText(const hosted::HostedException& error);

}  // namespace hostedremoteaccess
