// The simulator owns descriptors the way the product does.
#ifndef SIMKERNEL_UNIQUE_FD_H
#define SIMKERNEL_UNIQUE_FD_H

#include "vlibc_cxx.h"

namespace simkernel {

using vlibc::UniqueFd;

}  // namespace simkernel

#endif
