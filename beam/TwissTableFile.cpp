#include "beam/TwissTableFile.hh"

#include "core/Messages.hh"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <locale.h>
#include <stdlib.h>

namespace {

// The next line of `in` (without its end), read through `buffer` of max_line + 1 chars.
// False at the end of the file, after a failed read, and at a line longer than max_line
// (`too_long` then; an endless file such as /dev/zero would otherwise fill the memory).
bool next_line(std::istream &in, std::vector<char> &buffer, std::string &line, bool &too_long)
{
  in.getline(buffer.data(), std::streamsize(buffer.size()));
  const std::streamsize n = in.gcount();
  if (in.bad() || (in.fail() && n == 0))
    return false;
  if (in.fail()) {   // the buffer filled before the end of the line
    too_long = true;
    return false;
  }
  line.assign(buffer.data(), size_t(in.eof() ? n : n - 1));
  return true;
}

// The whitespace-delimited words of a line, as an input stream in the classic locale
// splits them (blank, tab, line feed, vertical tab, form feed, carriage return).
std::vector<std::string> tokens_of(const std::string &line)
{
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::vector<std::string> tokens;
  for (auto at = line.begin(); at != line.end();) {
    at = std::find_if_not(at, line.end(), blank);
    const auto end = std::find_if(at, line.end(), blank);
    if (at != end)
      tokens.emplace_back(at, end);
    at = end;
  }
  return tokens;
}

// The column index of each recognised name, as the '*' lines so far have set it.
class ColumnIndices {
public:
  ColumnIndices(const std::vector<std::string> &names, size_t required)
    : names(names), required(required), index(names.size()) {}

  // Token 0 is the marker; token i + 1 names column i.  Names a line omits keep their index.
  void rename(const std::vector<std::string> &tokens)
  {
    for (size_t i = 1; i < tokens.size(); ++i)
      for (size_t c = 0; c < names.size(); ++c)
        if (tokens[i] == names[c])
          index[c] = i - 1;
  }

  bool required_named() const
  {
    for (size_t c = 0; c < required; ++c)
      if (!index[c])
        return false;
    return true;
  }

  // Nothing when a required column has no index or the row lacks its cell.
  std::optional<TwissTableFile::Row> cells_of(const std::vector<std::string> &tokens) const
  {
    TwissTableFile::Row row(names.size());
    for (size_t c = 0; c < names.size(); ++c) {
      if (index[c] && *index[c] < tokens.size())
        row[c] = tokens[*index[c]];
      else if (c < required)
        return std::nullopt;
    }
    return row;
  }

private:
  const std::vector<std::string> &names;
  size_t required;
  std::vector<std::optional<size_t>> index;
};

// Bytes below the space other than the white space of text (and DEL) mark a binary file.
bool is_text(const std::string &line)
{
  return std::none_of(line.begin(), line.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && !(u >= '\t' && u <= '\r')) || u == 0x7f;
  });
}

} // namespace

std::optional<std::string> resolve_home(const std::string &name)
{
  if (name.empty() || name[0] != '~')
    return name;
  const char *home = std::getenv("HOME");
  if (!home)
    return std::nullopt;
  return std::string(home) + name.substr(1);
}

std::optional<TwissTableFile> TwissTableFile::read(const std::string &filename, const std::vector<std::string> &columns,
                                                   size_t required)
{
  std::ifstream file;
  if (const auto resolved = resolve_home(filename))
    file.open(*resolved);
  const auto cannot_open = [&filename] {
    HLV::error() << "cannot open file '" << filename << "'.\n";
    return std::nullopt;
  };
  if (!file.is_open())
    return cannot_open();
  TwissTableFile table;
  ColumnIndices indices(columns, required);
  std::vector<char> buffer(max_line + 1);
  bool too_long = false;
  size_t line_number = 0, names_in_force = 0;
  const auto too_many = [&filename](size_t most, const char *what) {
    HLV::error() << "the Quorvel file '" << filename << "' has more than " << most << ' ' << what << ".\n";
    return std::nullopt;
  };
  for (std::string line; next_line(file, buffer, line, too_long);) {
    ++line_number;
    if (!is_text(line)) {
      table.first_binary_line = line_number;
      return table;
    }
    const auto tokens = tokens_of(line);
    if (tokens.empty() || line[0] == '$')
      continue;
    if (table.header.size() == max_header && line[0] == '@')
      return too_many(max_header, "header lines");
    if (table.rows.size() == max_rows && line[0] != '@' && line[0] != '*')
      return too_many(max_rows, "data rows");
    if (line[0] == '@') {
      table.header.push_back({tokens.size() > 1 ? tokens[1] : std::string(),
                              number(tokens.size() > 3 ? std::optional(tokens[3]) : std::nullopt)});
      continue;
    }
    if (line[0] == '*') {
      indices.rename(tokens);
      names_in_force = tokens.size() - 1;
      if (indices.required_named())
        continue;
    } else if (auto row = indices.cells_of(tokens)) {
      table.rows.push_back(std::move(*row));
      table.shapes.push_back({line_number, tokens.size(), names_in_force});
      continue;
    }
    HLV::error() << "something went wrong while parsing the Quorvel file\n";
    return std::nullopt;
  }
  if (too_long) {
    HLV::error() << "the Quorvel file '" << filename << "' has a line longer than " << max_line << " characters.\n";
    return std::nullopt;
  }
  // A read that failed (a directory opens, then cannot be read) ends the loop as the end
  // of the file would: its rows are not the file's.
  if (file.bad())
    return cannot_open();
  return table;
}

double TwissTableFile::number(const std::optional<std::string> &cell)
{
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return cell ? strtod_l(cell->c_str(), nullptr, c_locale) : 0.0;
}

std::string TwissTableFile::text(const std::optional<std::string> &cell)
{
  if (!cell)
    return std::string();
  std::string s = *cell;
  if (!s.empty() && s.front() == '"')
    s.erase(0, 1);
  if (!s.empty() && s.back() == '"')
    s.pop_back();
  return s;
}
