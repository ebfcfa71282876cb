#pragma once
// Reading a statistics record through a %-token format: a vocabulary is a table of names,
// in the order in which they are tried, each with the value it reads from the record.
#include "beam/TokenScanner.hh"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

template <typename Record>
struct RecordToken {
  std::string_view name;
  double (*value)(const Record &);
};

// A token that reads one field of the record.
template <auto Member, typename Record>
double record_field(const Record &r)
{
  return r.*Member;
}

// The vocabulary parts joined in order.
template <typename Record, size_t... N>
constexpr auto join_tokens(const std::array<RecordToken<Record>, N> &...parts)
{
  std::array<RecordToken<Record>, (N + ...)> all{};
  size_t k = 0;
  ((std::copy(parts.begin(), parts.end(), all.begin() + k), k += N), ...);
  return all;
}

// The names both records end their vocabularies with, before their position token.
template <typename R>
constexpr std::array<RecordToken<R>, 18> shared_tail_tokens = {{
    {"mean_K", record_field<&R::mean_K, R>}, {"mean_E", record_field<&R::mean_E, R>},
    {"beta_x", record_field<&R::beta_x, R>}, {"beta_y", record_field<&R::beta_y, R>},
    {"beta_z", record_field<&R::beta_z, R>}, {"disp_x", record_field<&R::disp_x, R>},
    {"disp_y", record_field<&R::disp_y, R>}, {"disp_z", record_field<&R::disp_z, R>},
    {"rmax99", record_field<&R::rmax99, R>}, {"xmax99", record_field<&R::xmax99, R>},
    {"ymax99", record_field<&R::ymax99, R>}, {"rmax90", record_field<&R::rmax90, R>},
    {"xmax90", record_field<&R::xmax90, R>}, {"ymax90", record_field<&R::ymax90, R>},
    {"rmax", record_field<&R::rmax, R>},     {"xmax", record_field<&R::xmax, R>},
    {"ymax", record_field<&R::ymax, R>},     {"N", record_field<&R::transmission, R>},
}};

template <typename Record, size_t N>
std::vector<double> read_record_tokens(const Record &record, const char *format,
                                       const std::array<RecordToken<Record>, N> &vocabulary)
{
  std::array<std::string_view, N> names;
  for (size_t i = 0; i < N; ++i)
    names[i] = vocabulary[i].name;
  std::vector<double> values;
  for (const FormatItem &item : scan_format(format, names))
    values.push_back(item.kind == FormatItem::Number ? item.value
                                                     : vocabulary[item.token].value(record));
  return values;
}
