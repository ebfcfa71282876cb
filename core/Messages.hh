#pragma once
// The three message streams of the library.  info() writes to standard output;
// warning() and error() write to the standard log stream, which carries a filter that
// drops a line identical to the line forwarded just before it, so that a message raised
// once per particle or per step is printed once.  HLV::quiet silences all three.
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

namespace detail {
// The line width that width -1 stands for: the terminal's columns, else COLUMNS (above
// 1000 clamped to 1000, below 10 read as 0), else -1 when neither gives a number.
int terminal_columns();
} // namespace detail

} // namespace HLV
