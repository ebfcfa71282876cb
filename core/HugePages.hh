#pragma once
// Large buffers are first touched page by page; asking the kernel for huge pages (as numpy
// does for its own arrays) before that first touch makes it an order of magnitude cheaper.
#include <cstddef>
#include <cstdint>
#include <sys/mman.h>

namespace HLV {

// A hint for the whole 2 MiB pages inside [data, data + bytes); failure is harmless.
inline void advise_huge_pages(void *data, size_t bytes)
{
  constexpr uintptr_t huge_page = uintptr_t(1) << 21;
  if (bytes < 4 * huge_page)
    return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + huge_page - 1) & ~(huge_page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(huge_page - 1);
  if (begin < end)
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}

} // namespace HLV
