#include "core/Storage.hh"

#include <sys/sysinfo.h>

#include <limits>
#include <new>

namespace HLV {

namespace {

size_t machine_memory()
{
  struct sysinfo s;
  if (sysinfo(&s) != 0)
    return std::numeric_limits<size_t>::max();   // unknown: only the size_t bound applies
  const unsigned long long bytes =
    (static_cast<unsigned long long>(s.totalram) + s.totalswap) * s.mem_unit;
  return static_cast<size_t>(bytes);
}

} // namespace

// Storage below this fits any machine the library runs on: no need to ask the kernel (a
// system call, which every bunch made or resized would pay, even an empty one).
constexpr size_t surely_available = size_t(64) << 20;

void require_storage(size_t count, size_t bytes_each)
{
  if (bytes_each == 0 || count <= surely_available / bytes_each)
    return;
  if (count > machine_memory() / bytes_each)
    throw std::bad_alloc();
}

} // namespace HLV
