// The annotation settings, catalogue and log sources.
#pragma once

namespace plat {
class BoolParameter;
class LogSrc;
}  // namespace plat
namespace io {
class LogSrcViaIpc;
}

namespace annotation {

// `EnableAnnotation`.
plat::BoolParameter& enableAnnotationParam();
void registerTranslations();

plat::LogSrc& moduleLog();
plat::LogSrc& extensionLog();
plat::LogSrc& ipcAnnotatorLog();
plat::LogSrc& launcherLog();
// The overlay's own log lines, arriving over its channel.
io::LogSrcViaIpc& overlayLog();

}  // namespace annotation
