// `ShareFiles`: whether connected users may transfer files at all.
#pragma once

namespace plat {
class BoolParameter;
}

namespace ftCommon {

plat::BoolParameter& shareFilesParam();

}  // namespace ftCommon
