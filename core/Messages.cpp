#include "core/Messages.hh"
#include "core/Settings.hh"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sys/ioctl.h>
#include <unistd.h>

std::mutex FilteringStreamBuf::_mutex;

FilteringStreamBuf::FilteringStreamBuf(std::ostream &s) : target(s.rdbuf()), stream(s)
{
  stream.rdbuf(this);
}

FilteringStreamBuf::~FilteringStreamBuf() { stream.rdbuf(target); }

void FilteringStreamBuf::append(char c)
{
  line.push_back(c);
  if (c == '\n')
    flushBuffer();
}

std::streamsize FilteringStreamBuf::xsputn(const char *s, std::streamsize n)
{
  std::lock_guard<std::mutex> lock(_mutex);
  for (std::streamsize i = 0; i < n; ++i)
    append(s[i]);
  return n;
}

FilteringStreamBuf::int_type FilteringStreamBuf::overflow(int_type c)
{
  std::lock_guard<std::mutex> lock(_mutex);
  if (!traits_type::eq_int_type(c, traits_type::eof()))
    append(traits_type::to_char_type(c));
  return c;
}

void FilteringStreamBuf::flushBuffer()
{
  if (line.empty())
    return;
  if (line != last_line) {
    last_line = line;
    target->sputn(line.data(), static_cast<std::streamsize>(line.size()));
  }
  line.clear();
}

namespace {

// Constructed at load time, in this order; the null buffer is never freed, so that the
// null stream stays usable by destructors that run late at exit.
FilteringStreamBuf clog_filter(std::clog);
NullStreamBuf *const null_buffer = new NullStreamBuf;
std::ostream null_stream(null_buffer);

std::mutex info_mutex, warning_mutex, error_mutex;

std::ostream &prefixed(std::ostream &os, std::mutex &m, const char *prefix)
{
  if (HLV::quiet)
    return null_stream;
  std::lock_guard<std::mutex> lock(m);
  os << prefix;
  return os;
}

// Terminal columns, or -1 when neither the terminal nor COLUMNS tells.
int terminal_columns()
{
  struct winsize ws {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0)
    return ws.ws_col;
  const char *env = std::getenv("COLUMNS");
  if (!env)
    return -1;
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(env, &end, 10);
  if (*end != '\0' || errno == ERANGE)
    return -1;
  // A sane range keeps a wild value from drawing a bar of millions of characters.
  return static_cast<int>(v < 10 ? (v < 0 ? 0 : v) : (v > 1000 ? 1000 : v));
}

} // namespace

namespace HLV {

std::ostream &info() { return prefixed(std::cout, info_mutex, "info: "); }
std::ostream &warning() { return prefixed(std::clog, warning_mutex, "warning: "); }
std::ostream &error() { return prefixed(std::clog, error_mutex, "error: "); }
void warning(int) { clog_filter.reset(); }
void error(int) { clog_filter.reset(); }

void progressbar(int done, int total, int width)
{
  int columns = width;
  if (width == -1) {
    columns = terminal_columns();
    if (columns == -1)
      columns = 80;  // a bar of 71 characters
  }
  const int bar = columns - 9;
  if (bar <= 0)
    return;
  double percent = 0.0;
  int64_t filled = 0;
  if (total != 0) {
    percent = static_cast<double>(done) * 100.0 / static_cast<double>(total);
    filled = static_cast<int64_t>(done) * bar / total;
  }
  if (filled < 0)
    filled = 0;
  if (filled > bar)
    filled = bar;
  std::string text = "\x1b[2K\r[";
  text.append(static_cast<size_t>(filled), '#');
  text.append(static_cast<size_t>(bar - filled), '.');
  char pct[32];
  std::snprintf(pct, sizeof pct, "] %5.1f%%", percent);
  text += pct;
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
}

void progressbar(double done, double total, int width)
{
  progressbar(static_cast<int>(width * done), static_cast<int>(width * total), width);
}

} // namespace HLV
