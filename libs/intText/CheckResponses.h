// Whether a viewer's answer fits the prompt it answers.
#pragma once

#include "libs/intText/UiElement.h"

namespace intText {

// Throws plat::ProtocolError at the first mismatch, in the prompt's id
// order: a response to a message ("unexpected response for '%s'"), an
// unanswered element ("missing response for '%s'"), a value of the wrong
// type ("wrong response type") or index ("response value out of bounds"),
// then a response naming no element ("unexpected response '%s'").
void checkResponses(const PromptMap& prompt, const ResponseMap& responses);

}  // namespace intText
