/*
 * Keeps the English wording of the server's close reasons and parameter descriptions in one table
 * and copies it into the process-wide loc::Localize instance. A lookup fills that instance first
 * if need be and then translates through it, so callers have no set-up step to remember. The state
 * kept here is an atomic call counter, which decides who does the copying.
 */
#include "kqcore/libs/svr/SConnMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace svr {

namespace {

struct Text {
  const char* key;
  const char* en;
};

// The keys are matched by spelling: serverPreferredEncoding() names
// "svr_param_sconn_serverpreferredencoding" for its description, so renaming a key here means
// renaming it there too. Adjacent literals join into one string, hence the space that ends each
// unfinished piece.
constexpr Text kTexts[] = {
    {"svr_sconn_server_in_use", "Korvane Lumaris is already in use"},
    {"svr_sconn_non_shared", "Non-shared connection requested"},
    {"svr_sconn_queryconnect_timeout",
     "The Korvane Lumaris computer user did not respond to the connection request."},
    {"svr_sconn_queryconnect_reject", "Connection rejected by Korvane Lumaris computer user."},
    {"svr_sconn_queryconnect_unavailable", "Nobody is available to accept the connection request."},
    {"svr_sconn_close_auth_timeout", "The authentication period has timed out."},
    {"svr_sconn_close_idle_timeout", "This connection has timed out through inactivity."},
    {"svr_sconn_close_conn_timeout", "This connection has timed out."},
    {"svr_server_exit", "Korvane Lumaris exited"},
    {"svr_param_comparefb",
     "Perform pixel comparison on framebuffer to reduce unnecessary updates."},
    {"svr_param_sconn_alwaysshared",
     "Determine whether multiple simultaneous connected users are allowed, in conjunction with "
     "NeverShared and the connecting user's preference."},
    {"svr_param_sconn_nevershared",
     "Determine whether multiple simultaneous connected users are allowed, in conjunction with "
     "AlwaysShared and the connecting user's preference."},
    {"svr_param_sconn_disconnectclients",
     "When only one connected user at a time is allowed, determine whether that is the first "
     "(False) or last (True) connected user."},
    {"svr_param_sconn_authtimeout",
     "The number of seconds to give connecting users time to authenticate."},
    {"svr_param_sconn_idletimeout",
     "The number of seconds to wait before disconnecting idle users, or 0 to set no timeout."},
    {"svr_param_sconn_conntimeout",
     "The maximum number of seconds a connection may last, or 0 for no timeout."},
    {"svr_param_sconn_serverpreferredencoding",
     "Specify 'Viewer' to use the connected user's encoding preference, or a particular encoding "
     "to override it."},
    {"svr_param_accept_pointerevents",
     "Allow connected users to control this device using the mouse."},
    {"svr_param_accept_keyevents",
     "Allow connected users to control this device using the keyboard."},
    {"svr_param_accept_cuttext", "Allow connected users to paste clipboard text on this device."},
    {"svr_param_send_cuttext",
     "Transfer clipboard text from this device so that connected users can paste it on their "
     "own devices."},
};

// Constant-initialised, like the table, so both are ready even when a static initialiser in
// another source file asks for a text.
std::atomic<int> calls{0};

}  // namespace

void registerSConnMessages() {
  // fetch_add returns the value before the addition: the first call sees 0 and adds the texts, the
  // second sees 1 and skips the loop.
  if (calls.fetch_add(1) == 0)
    for (const Text& t : kTexts) loc::Localize::instance().addTranslation("en", t.key, t.en);
}

const char* sconnText(const char* key) {
  registerSConnMessages();
  // The path and line passed are those of this call, whichever caller wanted the text.
  return loc::Localize::instance().translate(key, PLAT_SRC_PATH, __LINE__, false);
}

}  // namespace svr
