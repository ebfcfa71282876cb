#pragma once
// What a monitor or a screen records while a beam passes it.  A run that has given up the
// Python lock writes it while a script may read it from another thread: every access
// copies under the record's own lock.
#include <mutex>
#include <utility>

template <typename T>
class Recorded {
public:
  Recorded() = default;
  Recorded(const Recorded &other) : value(other.get()) {}
  Recorded &operator=(const Recorded &other)
  {
    if (this != &other)
      set(other.get());
    return *this;
  }

  T get() const
  {
    std::lock_guard<std::mutex> lock(mutex);
    return value;
  }
  void set(T v)
  {
    std::lock_guard<std::mutex> lock(mutex);
    value = std::move(v);
  }

private:
  mutable std::mutex mutex;
  T value{};
};
