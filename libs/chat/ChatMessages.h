// The message catalogue of chat: keys beginning with "chat_" and their
// texts in German, English, Spanish, French and Portuguese. The server looks
// up the parameter and permission texts; the chat window uses its own.
#pragma once

namespace loc {
struct CatalogueText;
}

namespace chat {

// The catalogue, keys in ascending byte order.
const loc::CatalogueText* chatMessages(int* count);

// Adds the catalogue to loc::Localize on the first call; later calls only
// count. Returns the number of calls so far.
int registerChatTranslations();

}  // namespace chat
