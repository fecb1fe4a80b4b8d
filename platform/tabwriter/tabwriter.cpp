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
  std::size_t pos = 0;
  Format(pos, 0, lines_.size());
  if (!pending_.empty() && !error_) {
    if (auto st = out_.Write(pending_); !st) error_ = st.error();
  }
  pending_.clear();
  // What remains is the line being written: its text stays buffered.
  buf_.erase(0, pos);
  lines_.assign(1, {});
  widths_.clear();
}

void Writer::Emit(std::string_view data) { pending_.append(data); }

void Writer::Format(std::size_t& pos, std::size_t line0, std::size_t line1) {
  const std::size_t column = widths_.size();
  for (std::size_t at = line0; at < line1; ++at) {
    // A line with a cell in this column (its last cell does not count: it ends no column)
    // begins a run: the lines before it are written, and the run's width found.
    if (column + 1 >= lines_[at].size()) continue;
    WriteLines(pos, line0, at);
    line0 = at;
    std::size_t width = minwidth_;
    for (; at < line1 && column + 1 < lines_[at].size(); ++at)
      width = std::max(width, lines_[at][column].width + padding_);
    widths_.push_back(width);
    Format(pos, line0, at);
    widths_.pop_back();
    line0 = at;
    if (at == line1) break;
  }
  WriteLines(pos, line0, line1);
}

void Writer::WriteLines(std::size_t& pos, std::size_t line0, std::size_t line1) {
  for (std::size_t i = line0; i < line1; ++i) {
    const auto& line = lines_[i];
    for (std::size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      Emit(std::string_view(buf_).substr(pos, c.size));
      pos += c.size;
      if (j < widths_.size()) pending_.append(widths_[j] - c.width, ' ');
    }
    // The last line is the one being written; it has no line end yet.
    if (i + 1 < lines_.size()) Emit("\n");
  }
}

}  // namespace platform::tabwriter
