#pragma once
// Counts from outside (a particle count, a number of bunch copies) are checked before any
// work: storage that this machine cannot hold fails at once with std::bad_alloc, instead
// of after minutes of copying and every byte of memory.
#include <cstddef>

namespace HLV {

// Throws std::bad_alloc when `count` items of `bytes_each` bytes exceed what a size_t can
// count or the machine's memory and swap together.
void require_storage(size_t count, size_t bytes_each);

} // namespace HLV
