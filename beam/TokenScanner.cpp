#include "beam/TokenScanner.hh"

#include "core/Messages.hh"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

bool match_token(const char *&cursor, std::string_view name)
{
  if (std::strncmp(cursor, name.data(), name.size()) != 0)
    return false;
  cursor += name.size();
  return true;
}

namespace {

// The gap is copied so that the number cannot be read across the '%' that ends it.
void scan_gap(const char *begin, const char *end, std::vector<FormatItem> &items)
{
  const std::string gap(begin, end);
  char *stop = nullptr;
  const double value = std::strtod(gap.c_str(), &stop);
  if (stop != gap.c_str())
    items.push_back({FormatItem::Number, 0, value});
}

// The name as reported: up to the next '%', blank, newline or tab.
std::string_view reported_name(const char *cursor)
{
  return {cursor, std::strcspn(cursor, "% \n\t")};
}

// The column of a token that cannot be read: NaN, so that the columns after it keep their
// places.
FormatItem unread_column() { return {FormatItem::Number, 0, std::numeric_limits<double>::quiet_NaN()}; }

} // namespace

std::vector<FormatItem> scan_format(const char *format, std::span<const std::string_view> names,
                                    const char *parameter_message)
{
  std::vector<FormatItem> items;
  if (!format)
    return items;
  if (!std::strchr(format, '%')) {
    HLV::error() << "the format '" << format << "' has no %-token (such as %x or %mean_x): it reads nothing\n";
    return items;
  }
  bool reported = false;
  const char *cursor = format;
  while (const char *percent = std::strchr(cursor, '%')) {
    scan_gap(cursor, percent, items);
    cursor = percent + 1;
    size_t token = 0;
    while (token < names.size() && !match_token(cursor, names[token]))
      ++token;
    if (token == names.size()) {
      const std::string_view name = reported_name(cursor);
      if (!reported)
        HLV::error() << "unknown identifier '%" << name << "'\n";
      reported = true;
      items.push_back(unread_column());
      cursor += name.size();
      continue;
    }
    if (names[token].back() != '@') {
      items.push_back({FormatItem::Token, token, 0.0});
      continue;
    }
    char *stop = nullptr;
    const double parameter = std::strtod(cursor, &stop);
    if (stop == cursor) {
      if (!reported && parameter_message)
        HLV::error() << parameter_message;
      reported = true;
      items.push_back(unread_column());
      continue;
    }
    cursor = stop;
    items.push_back({FormatItem::Token, token, parameter});
  }
  return items;
}
