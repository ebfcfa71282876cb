#pragma once
// The %-token format language shared by the phase-space output of the bunches and the
// statistics records: a format such as "%x %xp 0 %deg@750" is compiled once per call into
// a list of items, one per output column, which is then evaluated row after row.
//
// Rules: a token is '%' followed by a name, matched by prefix against a vocabulary in its
// own order (so every name must come before the shorter names it begins with); the text
// before a token is a gap, whose leading number, if any, becomes a column of its own;
// text after the last token is not read; a name ending in '@' takes a number (a
// frequency, say) written right after it.  The first problem met in a format is reported
// on HLV::error(), once per call.  A token that cannot be read (an unknown name, taken up
// to the next '%', blank, newline or tab; a '@' name without its number) still has its
// column, of NaN, so that the columns after it keep their places.  A format without any
// '%' reads nothing, and says so.
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

struct FormatItem {
  enum Kind { Number, Token };
  Kind kind;
  size_t token;  // index into the vocabulary (Token)
  double value;  // the gap's number (Number) or the number after a '@' name (Token)
};

// Compares the text at the cursor with the name over the name's length; on a match moves
// the cursor past the name and answers true, otherwise leaves it.
bool match_token(const char *&cursor, std::string_view name);

// Compiles a format against a vocabulary.  parameter_message is written when a name
// ending in '@' is not followed by a readable number.
std::vector<FormatItem> scan_format(const char *format, std::span<const std::string_view> names,
                                    const char *parameter_message = nullptr);
