#pragma once
// Reading a statistics record through a %-token format: a vocabulary is a table of names,
// in the order in which they are tried, each with the value it reads from the record.
#include "beam/TokenScanner.hh"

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
