/*
 * Holds the single instantiation of MBuf for four element types.
 */
#include "kqcore/base/plat/MBuf.h"

namespace plat {

template class MBuf<unsigned char>;
template class MBuf<char>;
template class MBuf<uint32_t>;
template class MBuf<char32_t>;

}  // namespace plat
