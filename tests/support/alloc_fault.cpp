// The switch of alloc_fault.h: the linker sends the program's own calls of
// malloc here (--wrap=malloc), and the real malloc is __real_malloc.
#include "alloc_fault.h"

#include <cerrno>
#include <cstdlib>

namespace {
std::size_t gFailFrom = 0;  // 0: no allocation fails
}  // namespace

extern "C" void *__real_malloc(std::size_t size);

extern "C" void *__wrap_malloc(std::size_t size)
{
    if (gFailFrom != 0 && size >= gFailFrom) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_malloc(size);
}

namespace sim::test {

void FailMallocFrom(std::size_t bytes)
{
    gFailFrom = bytes;
}

}  // namespace sim::test
