#include "platform/tabwriter/tabwriter.h"

#include <algorithm>

namespace platform::tabwriter {

namespace {

// Characters of UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t Characters(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

Writer::Writer(slog::Writer& out, std::size_t minwidth, std::size_t padding)
    : out_(out), minwidth_(minwidth), padding_(padding) {}

void Writer::TerminateCell() {
  cell_.width = Characters(std::string_view(buf_).substr(buf_.size() - cell_.size));
  lines_.back().push_back(cell_);
  cell_ = Cell{};
}

void Writer::Write(std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\t' && c != '\n') continue;
    buf_.append(text.substr(start, i - start));
    cell_.size += i - start;
    start = i + 1;
    TerminateCell();
    if (c == '\n') {
      const std::size_t cells = lines_.back().size();
      lines_.emplace_back();
      if (cells == 1) FlushLines();
    }
  }
  buf_.append(text.substr(start));
  cell_.size += text.size() - start;
}

errors::Status Writer::Flush() {
  if (cell_.size > 0) TerminateCell();
  FlushLines();
  if (error_) return errors::Fail(*error_);
  return {};
}

void Writer::FlushLines() {
  // The runs of every column, in one pass over the lines: a line with a cell in a column (its
  // last cell does not count: it ends no column) extends that column's open run or begins one,
  // and ends the runs of the columns it lacks. Since a line's cells are a prefix of the columns,
  // a run of a column lies inside one run of each column before it.
  std::vector<std::size_t> runs;  // widths
  std::vector<std::size_t> open;  // by column: the run being extended
  for (auto& line : lines_) {
    const std::size_t columns = line.empty() ? 0 : line.size() - 1;
    if (open.size() > columns) open.resize(columns);
    for (std::size_t c = 0; c < columns; ++c) {
      if (c == open.size()) {
        open.push_back(runs.size());
        runs.push_back(minwidth_);
      }
      runs[open[c]] = std::max(runs[open[c]], line[c].width + padding_);
      line[c].run = open[c];
    }
  }
  std::size_t pos = 0;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const auto& line = lines_[i];
    for (std::size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      pending_.append(std::string_view(buf_).substr(pos, c.size));
      pos += c.size;
      if (j + 1 < line.size()) pending_.append(runs[c.run] - c.width, ' ');
    }
    // The last line is the one being written; it has no line end yet.
    if (i + 1 < lines_.size()) pending_.push_back('\n');
  }
  if (!pending_.empty() && !error_) {
    if (auto st = out_.Write(pending_); !st) error_ = st.error();
  }
  pending_.clear();
  // What remains is the line being written: its text stays buffered.
  buf_.erase(0, pos);
  lines_.assign(1, {});
}

}  // namespace platform::tabwriter
