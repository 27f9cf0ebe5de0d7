// The parameters that switch the helper-based file operations.
#pragma once

namespace plat {
class BoolParameter;
class StringParameter;
}  // namespace plat

namespace fops {

// `UseLegacyFileTransfer`: offer the older "FileTransfer" protocol instead.
plat::BoolParameter& useLegacyParam();
// `DisableFileTransferAtLockScreen`.
plat::BoolParameter& disableAtLockParam();
// `_FopsHelperArgs`: extra command-line words for the helper (hidden).
plat::StringParameter& helperArgsParam();

}  // namespace fops
