#include "core/Messages.hh"
#include "core/Settings.hh"

#include <cerrno>
#include <cmath>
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

// Installed on the standard log stream at load time; its destruction at exit gives the
// stream its previous buffer back.
FilteringStreamBuf clog_filter(std::clog);

// The null stream and its buffer are made on first use and never freed, so that they
// work both for code that runs before this file's load-time initialisation and for
// destructors that run late at exit.
std::ostream &null_stream()
{
  static std::ostream *const stream = new std::ostream(new NullStreamBuf);
  return *stream;
}
[[maybe_unused]] std::ostream &null_stream_at_load = null_stream();

std::mutex info_mutex, warning_mutex, error_mutex;

std::ostream &prefixed(std::ostream &os, std::mutex &m, const char *prefix)
{
  if (HLV::quiet)
    return null_stream();
  std::lock_guard<std::mutex> lock(m);
  os << prefix;
  return os;
}

} // namespace

namespace HLV::detail {

// The width of the progress bar's line when the caller asks for the terminal's width:
// the terminal's column count, else COLUMNS when it is a whole base-10 number (leading
// blanks and a sign allowed, the empty text reading as 0), else -1 (no usable width).
//
// COLUMNS is clamped to a sane range of 10 to 1000 at its upper end only: a value above
// 1000 (or too large to convert) draws a bar 1000 columns wide, while a value below 10
// leaves no room for a bar, so the bar is not drawn at all (COLUMNS=5 prints
// nothing).  Values below 10 are therefore reported as 0 rather than raised to 10.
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
  const long v = std::strtol(env, &end, 10);   // ERANGE gives LONG_MIN or LONG_MAX
  if (*end != '\0')
    return -1;
  if (v < 10)
    return 0;
  return static_cast<int>(v > 1000 ? 1000 : v);
}

} // namespace HLV::detail

namespace {

// The integer part of a double, saturated to the range of int (NaN reads as 0).
int truncate_to_int(double x)
{
  if (!(x == x))
    return 0;
  if (x >= 2147483647.0)
    return 2147483647;
  if (x <= -2147483648.0)
    return -2147483647 - 1;
  return static_cast<int>(x);
}

} // namespace

namespace HLV {

std::ostream &info() { return prefixed(std::cout, info_mutex, "info: "); }
std::ostream &warning() { return prefixed(std::clog, warning_mutex, "warning: "); }
std::ostream &error() { return prefixed(std::clog, error_mutex, "error: "); }
void warning(int) { clog_filter.reset(); }
void error(int) { clog_filter.reset(); }

namespace {

// The bar's text after the erase sequence and the carriage return; empty when the line
// has no room for a bar.
std::string progressbar_text(int done, int total, int width)
{
  int columns = width;
  if (width == -1) {
    columns = detail::terminal_columns();
    if (columns == -1)
      columns = 80;  // no usable width: a bar of 71 characters
  }
  const int bar = columns - 9;
  if (bar <= 0)
    return "";
  double percent = 0.0;
  int64_t filled = 0;
  if (total != 0) {
    percent = static_cast<double>(done) * 100.0 / static_cast<double>(total);
    filled = static_cast<int64_t>(done) * bar / total;
  }
  // Left to the implementer: a fraction outside [0, 1] draws an empty or a full bar.
  if (filled < 0)
    filled = 0;
  if (filled > bar)
    filled = bar;
  if (percent == 0.0)
    percent = 0.0;   // no "-0.0%" for a start counted with negated values
  std::string text = "[";
  text.append(static_cast<size_t>(filled), '#');
  text.append(static_cast<size_t>(bar - filled), '.');
  char pct[32];
  std::snprintf(pct, sizeof pct, "] %5.1f%%", percent);
  text += pct;
  return text;
}

void write_out(const std::string &text)
{
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
}

} // namespace

void progressbar(int done, int total, int width)
{
  const std::string text = progressbar_text(done, total, width);
  if (!text.empty())
    write_out("\x1b[2K\r" + text);
}

void progressbar(double done, double total, int width)
{
  progressbar(truncate_to_int(width * done), truncate_to_int(width * total), width);
}

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

ProgressBar::ProgressBar(bool shown_, const char *title)
  : shown(shown_), terminal(shown_ && stdout_is_terminal()),
    interval(terminal ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5000))
{
  if (!shown)
    return;
  if (title)
    HLV::info() << title << (terminal ? "" : "\n") << std::flush;
  draw(0.0, 0.0);
}

ProgressBar::~ProgressBar()
{
  if (open)
    write_out("\n");
}

void ProgressBar::update(double done_, double total_)
{
  done = done_, total = total_;
  if (shown && Clock::now() - last >= interval)
    draw(done, total);
}

void ProgressBar::finish()
{
  if (!shown)
    return;
  draw(done, total);
  if (open)
    write_out("\n");
  open = false;
  shown = false;
}

// The fraction in millionths, so that the integer form draws it.
void ProgressBar::draw(double done_, double total_)
{
  const bool some = total_ != 0.0 && std::isfinite(done_ / total_);
  const int scale = 1000000;
  const std::string text = progressbar_text(some ? truncate_to_int(scale * (done_ / total_)) : 0, some ? scale : 0, -1);
  last = Clock::now();
  if (text.empty() || (!terminal && text == drawn))
    return;
  drawn = text;
  if (terminal) {
    write_out("\x1b[2K\r" + text);
    open = true;
  } else {
    write_out(text + "\n");
  }
}

} // namespace HLV
