// Makes the allocations of the code under test fail, as an exhausted heap
// makes them fail: from now on every malloc of at least `bytes` bytes made by
// the code linked into the test program (the project's libraries, not the C
// library, json-c or the C++ runtime) returns NULL; 0 ends it. For code run
// inside the device through Device::RunFunction, whose forked copy alone
// carries the switch:
//
//   dev.RunFunction([] {
//       sim::test::FailMallocFrom(2048);
//       ...                     // a string list that must grow to 2 KiB fails
//   });
//
// The program is linked with -Wl,--wrap=malloc and alloc_fault.cpp
// (tests/CMakeLists.txt); the sanitizer build's allocator stays in place
// behind the switch.
#ifndef TESTS_SUPPORT_ALLOC_FAULT_H
#define TESTS_SUPPORT_ALLOC_FAULT_H

#include <cstddef>

namespace sim::test {

void FailMallocFrom(std::size_t bytes);

}  // namespace sim::test

#endif
