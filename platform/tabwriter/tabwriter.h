#pragma once
// Columns aligned with elastic tab stops: a tab ends a cell, and the cells of one column are
// padded to one width over each run of consecutive lines that have a cell in that column. The
// text after a line's last tab is not padded, and a line without a tab ends every run.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/slog/handler.h"

namespace platform::tabwriter {

class Writer {
 public:
  /// Writes aligned text to out. A column is as wide as its widest cell (counted in UTF-8
  /// characters) plus padding spaces, and at least minwidth.
  Writer(slog::Writer& out, std::size_t minwidth, std::size_t padding);

  /// Takes text; lines that end a run of columns are written at once.
  void Write(std::string_view text);
  /// Writes what is buffered; the first error the sink reported, else none. Nothing is written
  /// after an error.
  errors::Status Flush();

 private:
  struct Cell {
    std::size_t size = 0;   // bytes
    std::size_t width = 0;  // characters
    std::size_t run = 0;    // the run of its column it belongs to (not for a line's last cell)
  };
  void TerminateCell();
  void FlushLines();

  slog::Writer& out_;
  std::size_t minwidth_, padding_;
  std::string buf_;
  Cell cell_;
  std::vector<std::vector<Cell>> lines_{1};
  std::string pending_;
  std::optional<errors::Error> error_;
};

}  // namespace platform::tabwriter
