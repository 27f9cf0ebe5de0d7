/*
 * Holds the fixed table of translated display names and hands it to the localiser once. The static
 * initialiser below registers through the same counting function as outside callers, so whichever
 * call comes first does the work.
 */
#include "libs/hosted/HostedMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace hosted {

namespace {

// Constant-initialised, so the count is already valid when a static initialiser elsewhere
// registers before this file's own have run.
std::atomic<int> calls{0};

// Ascending byte order of the keys.
const loc::CatalogueText kMessages[] = {
    {"hosted_iodirect_displayname", "%1$S (von %2$S)", "%1$S (from %2$S)", "%1$S (desde %2$S)",
     "%1$S (depuis %2$S)", "%1$S (a partir de %2$S)"},
    {"hosted_ioviarelay_displayname", "%1$S (weitergeleitet über %2$S)", "%1$S (relayed via %2$S)",
     "%1$S (retransmitida a través de %2$S)", "%1$S (relayée via %2$S)",
     "%1$S (retransmitida via %2$S)"},
    {"hosted_ioviarelayto_displayname", "%1$S (weitergeleitet über %2$S zu %3$S)",
     "%1$S (relayed via %2$S to %3$S)", "%1$S (retransmitida a través de %2$S con %3$S)",
     "%1$S (relayée via %2$S vers %3$S)", "%1$S (retransmitida via %2$S com %3$S)"},
};

[[maybe_unused]] int registered = registerHostedMessages();

}  // namespace

const loc::CatalogueText* hostedMessages(int* count) {
  *count = int(sizeof kMessages / sizeof kMessages[0]);
  return kMessages;
}

int registerHostedMessages() {
  int n = calls.fetch_add(1) + 1;
  if (n == 1)
    loc::Localize::instance().addCatalogue(kMessages, int(sizeof kMessages / sizeof kMessages[0]));
  return n;
}

}  // namespace hosted
