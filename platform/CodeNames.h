#pragma once
// Names of code addresses for the fatal-signal report, which may allocate nothing: the program's own
// functions from its ELF symbol table (mapped once beforehand, its pages read only when a report
// asks), a library's from its exported symbols; C++ names demangled without the heap.
#include <cstddef>

namespace orvik::platform {

// Maps the program's symbol table. Outside any handler; later calls do nothing.
void PrepareCodeNames();

// Writes "<function>+0x<offset into it>" for the code address into out (cut to size, NUL ended) and
// returns its length. An address no symbol covers gives its module's file name and the offset into
// it, as the one hint left. returnAddress: the address follows a call (every frame of a stack but an
// interrupted one), so the calling function is looked up, not the one after it. Async-signal-safe
// after PrepareCodeNames.
std::size_t DescribeCodeAddress(const void* address, bool returnAddress, char* out, std::size_t size);

}  // namespace orvik::platform
