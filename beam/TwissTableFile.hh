#pragma once
// Twiss table files of the Quorvel optics program: '@' header lines (marker, name, type,
// value), '*' lines naming the columns, '$' lines of column types, and one data row per
// element.  This reader knows only the text: the caller names the columns it recognises
// and builds what it needs (a transfer line, a lattice) from the cells.
//
// A row never reaches beyond its own tokens: a cell that no '*' line has given an index,
// or that the row is too short to hold, is absent.  Lines without any token (empty, or
// white space alone, as the "\r" of a blank line in a file with CR-LF ends) hold nothing
// and are skipped.  Reading stops at the first line with bytes that no text holds: what
// follows is not a table (a binary file, /dev/urandom).  A table that does not end within
// the bounds below (a device or a pipe that never ends) is refused whole.
#include <optional>
#include <string>
#include <vector>

struct TwissTableFile {
  struct HeaderVariable {
    std::string name;
    double value;   // the fourth token read as a number; 0 when the line has none
  };
  // One cell per column the caller recognises, in the caller's order.
  using Row = std::vector<std::optional<std::string>>;

  // The longest line read, and the most header lines and data rows kept (far beyond the
  // optics of any machine: a row costs some 2 kB); a file beyond any of them is refused.
  static constexpr size_t max_line = size_t(1) << 20;
  static constexpr size_t max_header = 100000;
  static constexpr size_t max_rows = 500000;

  // Where a row stands in the file, for a caller that judges rows (line numbers from 1).
  struct RowShape {
    size_t line;
    size_t cells;     // tokens on the row
    size_t columns;   // names on the '*' line in force; 0 before any
  };

  std::vector<HeaderVariable> header;   // in file order: the caller decides which occurrence counts
  std::vector<Row> rows;                // in file order
  std::vector<RowShape> shapes;         // one per row
  size_t first_binary_line = 0;         // the line with control bytes no text holds, where
                                        // reading stopped; 0: none

  // Reads the file `filename` ("~" at its start stands for $HOME).  The first `required`
  // names of `columns` must be named by every '*' line and held by every data row.
  // Failures print their error line (naming the file as given) and give no table:
  // a file that cannot be opened or resolved, "cannot open file '<name>'.\n"; a line
  // longer than max_line, "the Quorvel file '<name>' has a line longer than <max_line>
  // characters.\n"; more header lines or data rows than kept, "the Quorvel file '<name>'
  // has more than <max_header> header lines.\n" ("<max_rows> data rows"); a missing
  // required column or cell, "something went wrong while parsing the Quorvel file\n".
  static std::optional<TwissTableFile> read(const std::string &filename, const std::vector<std::string> &columns,
                                            size_t required = 0);

  // A cell as a number, as strtod reads its longest numeric prefix in the "C" locale
  // (whatever locale the process has set); none: 0; absent: 0.
  static double number(const std::optional<std::string> &cell);
  // A cell as text without one leading and then one trailing double quote; absent: "".
  static std::string text(const std::optional<std::string> &cell);
};

// The file a name stands for: "~" at the start is replaced by $HOME (no user directory is
// looked up); any other name is itself.  No value when the name needs HOME and it is unset.
std::optional<std::string> resolve_home(const std::string &name);
