/*
 * Makes r-z tables for axially symmetric structures: shared_rz_table normalises the coefficients,
 * forms the key from them, and has build_rz_table fill a table only when no live one matches.
 */
#include "rf/RF_Structure.hh"

#include "core/ParallelFor.hh"
#include "core/Settings.hh"

std::shared_ptr<const RZ_Table> build_rz_table(size_t Nz, double R, double Lz,
                                               const std::function<StaticVector<3, std::complex<double>>(double, double)> &field)
{
  constexpr size_t nr = 101;
  auto table = std::make_shared<RZ_Table>(nr, Nz);
  const double dz = Nz > 1 ? Lz / static_cast<double>(Nz - 1) : 0.0;
  // Chunks write disjoint rows, so the table needs no lock, but field runs on several threads at
  // once and must allow that.
  parallel_for(HLV::number_of_threads, size_t(0), nr, [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i)
      for (size_t j = 0; j < Nz; ++j)
        table->elem(i, j) = field(static_cast<double>(i) * R / static_cast<double>(nr - 1), static_cast<double>(j) * dz);
  });
  return table;
}

std::shared_ptr<const RZ_Table> shared_rz_table(SharedTables<RZ_Table> &tables, TableKey inputs,
                                                const std::vector<double> &coefficients, size_t Nz, double R,
                                                double Lz, const RZ_HarmonicSum &sum, double &scale)
{
  // Coefficients {2, -4} give s = 4 and {0.5, -1}, the same key as {1, -2}.
  const double s = table_scale(coefficients);
  std::vector<double> normalised(coefficients);
  for (double &v : normalised) v /= s;
  inputs.push_back(static_cast<double>(normalised.size()));
  inputs.insert(inputs.end(), normalised.begin(), normalised.end());
  auto table = tables.find_or_build(inputs, [&] {
    return build_rz_table(Nz, R, Lz, [&](double r, double z) { return sum(normalised, r, z); });
  });
  // Assigned after the lookup, which may throw: the caller's old scale then still matches its old
  // table.
  scale = s;
  return table;
}
