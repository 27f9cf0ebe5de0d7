// A way to ask the user for the credentials of a proxy server that wants
// them. Nothing in the system supplies one yet; the connectors accept null.
#pragma once

namespace io {

class ProxyPasswdPrompt {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    // The answer; both texts are only valid during the call.
    virtual void passwordProvided(const char* user, const char* password) = 0;
  };

  virtual ~ProxyPasswdPrompt() = default;
  // Asks (asynchronously) for a user name and/or a password for `proxyName`.
  virtual void ask(bool askUser, bool askPassword, const char* proxyName, Callback* callback) = 0;
  // Forgets every question asked for `callback`; no answer follows.
  virtual void cancel(Callback* callback) = 0;
};

}  // namespace io
