/*
 * Logs statistics records row by row and turns them into one matrix per bunch on request. Appends
 * store what get_info returns; the format is applied only on reading, so one log serves several
 * formats. S-domain and time-domain rows sit in separate lists, so their relative order is not
 * kept.
 */
#include "element/TransportTable.hh"

#include <algorithm>
#include <limits>

namespace {

template <typename Rows, typename Bunch>
void append_bunch(Rows &rows, const Bunch &bunch, const ParticleSelector &selector)
{
  // A bunch with no selected particle adds no row, so rows can be fewer than calls.
  if (bunch.get_ngood(selector) > 0)
    rows.push_back({bunch.get_info(selector)});
}

template <typename Rows, typename Beam>
void append_beam(Rows &rows, const Beam &beam, const ParticleSelector &selector)
{
  typename Rows::value_type row;
  row.reserve(beam.size());
  // No bunch is skipped, so a record's index in the row stays its bunch's index in the beam.
  for (const auto &bunch : beam)
    row.push_back(bunch.get_info(selector));
  rows.push_back(std::move(row));
}

template <typename Rows>
std::vector<MatrixNd> read(const Rows &rows, const char *format)
{
  size_t nb = 0;
  // Rows may differ in length; the longest sets the number of tables.
  for (const auto &row : rows)
    nb = std::max(nb, row.size());
  std::vector<MatrixNd> tables(nb);
  const auto ns = Eigen::Index(rows.size());
  Eigen::Index r = 0;
  for (const auto &row : rows) {
    for (size_t b = 0; b < row.size(); ++b) {
      const std::vector<double> values = row[b].get_bunch_info(format);
      MatrixNd &table = tables[b];
      // The first record sizes the table, prefilled with NaN: with rows of 2, 1 and 2 records,
      // table 1 keeps NaN in row 1.
      if (table.rows() != ns || table.cols() != Eigen::Index(values.size()))
        table = MatrixNd(ns, Eigen::Index(values.size()), std::numeric_limits<double>::quiet_NaN());
      for (size_t c = 0; c < values.size(); ++c)
        table(r, Eigen::Index(c)) = values[c];
    }
    ++r;
  }
  return tables;
}

} // namespace

void TransportTable::append(const Bunch6d &bunch, const ParticleSelector &selector)
{
  append_bunch(bunch6d_rows, bunch, selector);
}

void TransportTable::append(const Bunch6dT &bunch, const ParticleSelector &selector)
{
  append_bunch(bunch6dT_rows, bunch, selector);
}

void TransportTable::append(const Beam &beam, const ParticleSelector &selector)
{
  append_beam(bunch6d_rows, beam, selector);
}

void TransportTable::append(const BeamT &beam, const ParticleSelector &selector)
{
  append_beam(bunch6dT_rows, beam, selector);
}

void TransportTable::append(TransportTable other)
{
  // Splicing empties only the by-value parameter, so appending a table to itself doubles its rows.
  bunch6d_rows.splice(bunch6d_rows.end(), other.bunch6d_rows);
  bunch6dT_rows.splice(bunch6dT_rows.end(), other.bunch6dT_rows);
}

void TransportTable::clear()
{
  bunch6d_rows.clear();
  bunch6dT_rows.clear();
}

std::vector<MatrixNd> TransportTable::get_transport_table(const char *format) const
{
  if (!bunch6d_rows.empty())
    return read(bunch6d_rows, format);
  return read(bunch6dT_rows, format);
}
