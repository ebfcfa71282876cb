#pragma once
// Tabulated fields shared between elements built from equal inputs: one process-wide map
// per kind of table from the inputs to a weak reference of the table, so that a second
// element finds the table of the first while any element still holds it, and one built
// after all holders are gone fills it again.
//
// The key is the list of the inputs that decide the table, as doubles (shapes and counts
// included, so that inputs of different shapes never compare equal), ordered by the IEEE
// total order: NaN inputs are keys like any other.  Each map has its own lock, held while
// a missing table is filled, so that equal elements built at once fill it once.  Expired
// entries are dropped whenever a table is added.
#include <cmath>
#include <compare>
#include <cstddef>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

using TableKey = std::vector<double>;

struct TableKeyLess {
  bool operator()(const TableKey &a, const TableKey &b) const
  {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end(),
                                                  [](double x, double y) { return std::strong_order(x, y); }) < 0;
  }
};

template <typename Table>
class SharedTables {
public:
  // The live table of the key, or the table that build() returns (a std::shared_ptr of
  // Table), registered for the key.  What build throws passes on; nothing is registered.
  template <typename Build>
  std::shared_ptr<const Table> find_or_build(const TableKey &key, Build &&build)
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = tables.find(key);
    if (it != tables.end())
      if (std::shared_ptr<const Table> table = it->second.lock())
        return table;
    std::shared_ptr<const Table> table = build();
    prune();
    tables[key] = table;
    return table;
  }

  // Entries held, live or expired (for tests).
  size_t size()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return tables.size();
  }

private:
  void prune()
  {
    for (auto it = tables.begin(); it != tables.end();)
      it = it->second.expired() ? tables.erase(it) : std::next(it);
  }

  std::mutex mutex;
  std::map<TableKey, std::weak_ptr<const Table>, TableKeyLess> tables;
};

// The largest magnitude of the values, or 1 when it is 0 or not finite: the factor by
// which a table of normalised coefficients is scaled back, so that elements whose
// coefficients differ by a common factor share one table.
inline double table_scale(const std::vector<double> &values)
{
  double largest = 0.0;
  for (const double v : values)
    largest = std::fmax(largest, std::fabs(v));
  return largest > 0.0 && largest < std::numeric_limits<double>::infinity() ? largest : 1.0;
}
