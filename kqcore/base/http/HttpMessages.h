// The message catalogue of the http library: keys beginning with "http_"
// with German, English, Spanish, French and Portuguese texts.
#pragma once

namespace http {

// Adds the catalogue on the first call; returns the number of calls so far.
// Every source file that shows or declares an http text calls it from a
// static initialiser.
int registerHttpMessages();

}  // namespace http
