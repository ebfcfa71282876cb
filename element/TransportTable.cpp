#include "element/TransportTable.hh"

void TransportTable::append(const Beam &beam)
{
  std::vector<Bunch6d_info> row;
  row.reserve(beam.size());
  for (const auto &bunch : beam)
    row.push_back(bunch.get_info());
  bunch6d_rows.push_back(std::move(row));
}

void TransportTable::append(const BeamT &beam)
{
  std::vector<Bunch6dT_info> row;
  row.reserve(beam.size());
  for (const auto &bunch : beam)
    row.push_back(bunch.get_info());
  bunch6dT_rows.push_back(std::move(row));
}

void TransportTable::append(TransportTable &&other)
{
  bunch6d_rows.splice(bunch6d_rows.end(), other.bunch6d_rows);
  bunch6dT_rows.splice(bunch6dT_rows.end(), other.bunch6dT_rows);
}
