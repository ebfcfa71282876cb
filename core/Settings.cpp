#include "core/Settings.hh"
#include "core/Messages.hh"

#include <thread>

namespace HLV {

namespace {
size_t hardware_threads()
{
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;   // a machine that reports nothing still runs one thread
}
} // namespace

// Defined in this order: the version, then the two thread counts (the second copies the
// first, which is safe within one translation unit), then the empty engine.
const std::string version = "2.7.0";
bool quiet = false;
const size_t max_number_of_threads = hardware_threads();
ThreadCount number_of_threads{max_number_of_threads};
std::shared_ptr<SpaceCharge> &SC_engine = *new std::shared_ptr<SpaceCharge>;
std::atomic<int> calls_without_host_lock{0};

size_t set_number_of_threads(long long n)
{
  if (n < 1) {
    error() << "the number of threads must be at least 1 (it stays " << size_t(number_of_threads)
            << ")\n";
  } else if (static_cast<unsigned long long>(n) > max_number_of_threads) {
    warning() << "the number of threads is limited to " << max_number_of_threads
              << ", the number of hardware threads\n";
    number_of_threads = max_number_of_threads;
  } else {
    number_of_threads = static_cast<size_t>(n);
  }
  return number_of_threads;
}

} // namespace HLV
