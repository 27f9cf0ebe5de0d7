// The texts of the server connections' close reasons and parameters ("svr_"
// keys of the RFB server and its connections).
#pragma once

namespace svr {

// The text of a key in the calling thread's language.
const char* sconnText(const char* key);
// Adds the texts on the first call.
void registerSConnMessages();

}  // namespace svr
