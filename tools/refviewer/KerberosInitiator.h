// The viewer's side of Kerberos single sign-on: a GSSAPI initiator context
// to the service principal the server names, with the credentials of
// KRB5CCNAME. The platform's GSSAPI library is loaded at run time (never
// linked); the few declarations it needs are the viewer's own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace refviewer {

struct KerberosOptions {
  // The library to load.
  std::string library = "libgssapi_krb5.so.2";
  // Ask for the credentials to be delegated to the server.
  bool delegate = false;
  // The packages the viewer lists.
  std::vector<std::string> packages{"Kerberos"};
};

class KerberosInitiator {
 public:
  // Throws ViewerError when the library or its functions are missing or
  // the principal name is refused.
  KerberosInitiator(const KerberosOptions& options, const std::string& principal);
  ~KerberosInitiator();
  KerberosInitiator(const KerberosInitiator&) = delete;
  KerberosInitiator& operator=(const KerberosInitiator&) = delete;

  // The next token for the server's reply (empty at first); true once this
  // side is complete (the token may still have to be sent).
  bool step(const std::vector<uint8_t>& reply, std::vector<uint8_t>& token);

 private:
  struct Library;
  std::unique_ptr<Library> lib_;
  bool delegate_;
  void* target_ = nullptr;
  void* ctx_ = nullptr;
};

}  // namespace refviewer
