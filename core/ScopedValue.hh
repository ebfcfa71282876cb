#pragma once
// Gives a variable a value for a scope and puts the former value back when the scope
// ends, also by an exception: settings that an operation changes for its own work.
#include <utility>

template <typename T>
class ScopedValue {
public:
  explicit ScopedValue(T &target) : target(target), saved(target) {}
  ScopedValue(T &target, T value) : target(target), saved(target) { target = std::move(value); }
  ~ScopedValue() { target = std::move(saved); }
  ScopedValue(const ScopedValue &) = delete;
  ScopedValue &operator=(const ScopedValue &) = delete;

  const T &former() const { return saved; }

private:
  T &target;
  T saved;
};
