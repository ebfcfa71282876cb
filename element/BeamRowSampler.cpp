/*
 * Builds a transport-table row from samplers that are fed during a pass over the particles.
 * start() must come first for each row; the caller then adds chunks through the samplers, and
 * finish() turns them into one record per bunch.
 */
#include "element/BeamRowSampler.hh"

#include <stdexcept>

void BeamRowSampler::start(const Beam &beam, const TransportTable &table)
{
  while (samplers.size() < beam.size())
    samplers.emplace_back();
  // A bunch without a record in the last row, as in an empty table, starts without a hint.
  const std::vector<Bunch6d_info> *last = table.bunch6d_rows.empty() ? nullptr : &table.bunch6d_rows.back();
  for (size_t b = 0; b < beam.size(); ++b)
    samplers[b].start(beam[b], last && b < last->size() ? &(*last)[b] : nullptr);
}

void BeamRowSampler::finish(const Beam &beam, TransportTable &table)
{
  if (beam.size() > samplers.size())
    throw std::logic_error("BeamRowSampler::finish(): the beam has more bunches than were started");
  std::vector<Bunch6d_info> row;
  row.reserve(beam.size());
  for (size_t b = 0; b < beam.size(); ++b)
    row.push_back(beam[b].size() == samplers[b].particles() ? samplers[b].finish(beam[b]) : beam[b].get_info());
  table.bunch6d_rows.push_back(std::move(row));
}
