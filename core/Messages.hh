#pragma once
// The three message streams of the library.  info() writes to standard output;
// warning() and error() write to the standard log stream, which carries a filter that
// drops a line identical to the line forwarded just before it, so that a message raised
// once per particle or per step is printed once.  HLV::quiet silences all three.
#include <chrono>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

class FilteringStreamBuf : public std::streambuf {
public:
  explicit FilteringStreamBuf(std::ostream &stream);
  ~FilteringStreamBuf() override;
  FilteringStreamBuf(const FilteringStreamBuf &) = delete;
  FilteringStreamBuf &operator=(const FilteringStreamBuf &) = delete;

  // Forget the last forwarded line, so that the next line is printed whatever it holds.
  void reset() { last_line.clear(); }

protected:
  std::streamsize xsputn(const char *s, std::streamsize n) override;
  int_type overflow(int_type c) override;

private:
  void append(char c);
  void flushBuffer();

  std::streambuf *target;
  std::ostream &stream;
  std::string last_line;
  std::string line;
  static std::mutex _mutex;
};

class NullStreamBuf : public std::streambuf {
protected:
  int_type overflow(int_type c) override { return c; }
};

namespace HLV {

std::ostream &info();
std::ostream &warning();
std::ostream &error();
// Both reset the repeated-line filter; the argument is not used.
void warning(int);
void error(int);

// A one-line progress bar on standard output, written in one piece without a newline:
// erase-line, carriage return, '[', the filled part of '#', the rest of '.', "] " and
// the percentage ("%5.1f%%").  The line is `width` characters wide; -1 means the
// terminal's width (else COLUMNS, else 80); a width of 9 or less prints nothing.
// The bar ignores HLV::quiet.
void progressbar(int done, int total, int width = -1);
// The integer form with the integer parts of width*done and width*total.
void progressbar(double done, double total, int width = -1);

// The progress bar of one run, as a tracking loop draws it.  A bar redrawn after every
// step of a fast run fills a log with copies of itself: this one is drawn when the run
// starts, then again only when `interval` has passed since the last drawing, and once
// more at the end.  On a terminal it rewrites its line (a few times a second); on
// anything else (a log file, a pipe) it prints plain lines, without the erase sequence
// and the carriage return, at most every few seconds.
class ProgressBar {
public:
  using Clock = std::chrono::steady_clock;
  // Shows nothing unless `shown`; `title`, when given, is written first on info().
  explicit ProgressBar(bool shown, const char *title = nullptr);
  ~ProgressBar();   // a line left open is ended
  ProgressBar(const ProgressBar &) = delete;
  ProgressBar &operator=(const ProgressBar &) = delete;

  // done of total (a fraction outside [0, 1] draws an empty or a full bar).
  void update(double done, double total);
  // The last state and the end of the line.
  void finish();

private:
  void draw(double done, double total);

  bool shown, terminal, open = false;
  Clock::duration interval;
  Clock::time_point last{};
  double done = 0.0, total = 0.0;
  std::string drawn;   // the bar as last written
};

// Whether standard output is a terminal, where progress lines rewrite themselves.
bool stdout_is_terminal();

namespace detail {
// The line width that width -1 stands for: the terminal's columns, else COLUMNS (above
// 1000 clamped to 1000, below 10 read as 0), else -1 when neither gives a number.
int terminal_columns();
} // namespace detail

} // namespace HLV
