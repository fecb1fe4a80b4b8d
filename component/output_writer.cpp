#include "component/output_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "component/style.h"
#include "platform/gocompat/strconv.h"
#include "platform/gojson/gojson.h"
#include "platform/goyaml/goyaml.h"

namespace component {

class outputwriter final : public OutputWriter {
 public:
  outputwriter(std::ostream& out, OutputType format, std::vector<std::string> keys)
      : out_(out), keys_(std::move(keys)), format_(std::move(format)) {}

  void AddRow(std::vector<Value> values) override {
    if (auto_stringify_)
      for (auto& v : values) v = DefaultText(v);
    values_.push_back(std::move(values));
  }
  void MarkDynamicKeys(const std::vector<std::string>& keys) override { dynamic_keys_ = keys; }
  void SetKeys(const std::vector<std::string>& keys) override { keys_ = keys; }
  void Render() override;

  bool auto_stringify_ = false;

 private:
  void StructuredKeys();
  void RenderJSON();
  void RenderYAML();
  void RenderListTable();
  void RenderTable();

  std::ostream& out_;
  std::vector<std::string> keys_;
  std::vector<std::string> dynamic_keys_;
  std::vector<std::vector<Value>> values_;
  OutputType format_;
};

void WithAutoStringify(outputwriter& w) { w.auto_stringify_ = true; }

std::unique_ptr<OutputWriter> NewOutputWriterWithOptions(std::ostream& out, const std::string& format,
                                                         const std::vector<OutputWriterOption>& opts,
                                                         const std::vector<std::string>& keys) {
  auto w = std::make_unique<outputwriter>(out, format, keys);
  for (auto opt : opts) opt(*w);
  return w;
}

namespace {

// %v of a float64: Go's shortest 'g' form (exponent form below 1e-4 and from 1e6 on).
std::string FormatGoFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  if (exp < -4 || exp >= 6) {
    std::string mant = sci.substr(0, epos);
    return fmt::format("{}e{}{:02d}", mant, exp < 0 ? '-' : '+', std::abs(exp));
  }
  r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string DefaultText(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return v.get<std::string>();
    case Value::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Value::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Value::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Value::value_t::number_float: return FormatGoFloat(v.get<double>());
    case Value::value_t::null: return "<nil>";
    case Value::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + DefaultText(v[i]);
      return out + "]";
    }
    case Value::value_t::object: {
      std::vector<std::string> keys;
      for (const auto& [k, _] : v.items()) keys.push_back(k);
      std::sort(keys.begin(), keys.end());
      std::string out = "map[";
      for (size_t i = 0; i < keys.size(); ++i) out += (i ? " " : "") + keys[i] + ":" + DefaultText(v.at(keys[i]));
      return out + "]";
    }
    default: return v.dump();
  }
}

// A cell of the tables as a terminal gets it: its default text form, quoted when it holds a
// character that is not printable (an escape sequence, a line break, a byte that is no UTF-8),
// so that a value from a cluster never acts on the terminal.
std::string TerminalText(const Value& v) {
  return platform::gocompat::QuoteIfUnprintable(DefaultText(v));
}

void outputwriter::Render() {
  if (format_ == JSONOutputType) return RenderJSON();
  if (format_ == YAMLOutputType) return RenderYAML();
  if (format_ == ListTableOutputType) return RenderListTable();
  RenderTable();
}

// The structured formats' keys: lower case, blanks as underscores.
void outputwriter::StructuredKeys() {
  for (auto& k : keys_) {
    std::replace(k.begin(), k.end(), ' ', '_');
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
}

void outputwriter::RenderYAML() {
  StructuredKeys();
  // The cells are moved into the document: rendering spends the rows. A key given twice keeps
  // its later cell.
  Value list = Value::array();
  list.get_ref<Value::array_t&>().reserve(values_.size());
  for (auto& row : values_) {
    Value m = Value::object();
    for (size_t i = 0; i < row.size() && i < keys_.size(); ++i) m[keys_[i]] = std::move(row[i]);
    list.push_back(std::move(m));
  }
  values_.clear();
  auto text = platform::goyaml::Marshal(list);
  out_ << (text ? *text : text.error().Message());
}

// The text the JSON encoder gives for the list of row objects (two-blank indentation, keys in
// byte order), written row by row without building that list.
void outputwriter::RenderJSON() {
  StructuredKeys();
  // Each distinct key in byte order, with the columns that carry it: a row's object takes the
  // last of them that the row reaches.
  std::vector<std::pair<std::string_view, std::vector<size_t>>> columns;
  for (size_t i = 0; i < keys_.size(); ++i) {
    auto it = std::find_if(columns.begin(), columns.end(), [&](const auto& c) { return c.first == keys_[i]; });
    if (it == columns.end()) columns.push_back({keys_[i], {i}});
    else it->second.push_back(i);
  }
  std::sort(columns.begin(), columns.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  platform::gojson::Options nested;
  nested.prefix = "    ";
  nested.indent = "  ";
  nested.sort_keys = true;
  std::string out = "[";
  for (const auto& row : values_) {
    out += &row == &values_.front() ? "\n  {" : ",\n  {";
    bool empty = true;
    for (const auto& [key, at] : columns) {
      auto last = std::find_if(at.rbegin(), at.rend(), [&](size_t i) { return i < row.size(); });
      if (last == at.rend()) continue;
      out += empty ? "\n    " : ",\n    ";
      empty = false;
      platform::gojson::AppendQuotedString(out, key, /*escape_html=*/true);
      out += ": ";
      const Value& v = row[*last];
      if (v.is_string()) {
        platform::gojson::AppendQuotedString(out, v.get_ref<const std::string&>(), /*escape_html=*/true);
        continue;
      }
      auto text = platform::gojson::TryMarshal(v, nested);
      if (!text) {
        out_ << text.error().Message();
        return;
      }
      out += *text;
    }
    out += empty ? "}" : "\n  }";
  }
  out += values_.empty() ? "]" : "\n]";
  out_ << out;
}

void outputwriter::RenderListTable() {
  size_t width = 10;
  for (const auto& k : keys_) width = std::max(width, k.size() + 2);
  for (size_t i = 0; i < keys_.size(); ++i) {
    std::string joined;
    bool first = true;
    for (const auto& row : values_) {
      if (i >= row.size()) continue;
      joined += (first ? "" : ", ") + TerminalText(row[i]);
      first = false;
    }
    std::string label = keys_[i] + ":";
    label.append(width > label.size() ? width - label.size() : 0, ' ');
    out_ << "  " << label << "   " << joined << "\n";
  }
}

namespace {

constexpr size_t kMaxColumnWidth = 82;

// Splits a cell into lines of at most the column width, breaking at blanks; a longer word stays
// whole. Line ends in the text start new lines.
std::vector<std::string> WrapCell(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string para = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (DisplayWidth(para) <= kMaxColumnWidth) {
      lines.push_back(para);
    } else {
      std::string cur;
      size_t pos = 0;
      while (pos <= para.size()) {
        size_t sp = para.find(' ', pos);
        std::string word = para.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
        if (!cur.empty() && DisplayWidth(cur) + 1 + DisplayWidth(word) > kMaxColumnWidth) {
          lines.push_back(cur);
          cur.clear();
        }
        cur += (cur.empty() ? "" : " ") + word;
        if (sp == std::string::npos) break;
        pos = sp + 1;
      }
      lines.push_back(cur);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

void outputwriter::RenderTable() {
  // Drop dynamic columns that are empty in every row.
  std::vector<size_t> kept;
  for (size_t i = 0; i < keys_.size(); ++i) {
    bool dynamic = std::find(dynamic_keys_.begin(), dynamic_keys_.end(), keys_[i]) != dynamic_keys_.end();
    bool has_value = std::any_of(values_.begin(), values_.end(), [&](const std::vector<Value>& row) {
      return i < row.size() && !(row[i].is_string() && row[i].get<std::string>().empty());
    });
    if (!dynamic || has_value) kept.push_back(i);
  }
  std::vector<std::string> keys;
  for (size_t i : kept) keys.push_back(keys_[i]);
  std::vector<std::vector<Value>> rows;
  for (const auto& row : values_) {
    std::vector<Value> r;
    for (size_t i : kept)
      if (i < row.size()) r.push_back(row[i]);
    rows.push_back(std::move(r));
  }
  keys_ = keys;
  values_ = rows;

  // Cells as text lines; widths from the widest line of each column.
  std::vector<std::vector<std::vector<std::string>>> table;
  std::vector<std::vector<std::string>> header;
  for (const auto& k : keys_) {
    std::string up = k;
    std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    header.push_back({up});
  }
  table.push_back(header);
  for (const auto& row : values_) {
    std::vector<std::vector<std::string>> cells;
    for (size_t i = 0; i < keys_.size(); ++i)
      cells.push_back(WrapCell(i < row.size() ? TerminalText(row[i]) : ""));
    table.push_back(std::move(cells));
  }
  std::vector<size_t> width(keys_.size(), 0);
  for (const auto& row : table)
    for (size_t i = 0; i < row.size(); ++i)
      for (const auto& line : row[i]) width[i] = std::max(width[i], DisplayWidth(line));

  // Left border, each cell padded by one blank on both sides, one blank between columns, right
  // border: blank-separated, left-aligned columns without rule lines.
  for (const auto& row : table) {
    size_t height = 1;
    for (const auto& c : row) height = std::max(height, c.size());
    for (size_t l = 0; l < height; ++l) {
      std::string line = " ";
      for (size_t i = 0; i < row.size(); ++i) {
        std::string cell = l < row[i].size() ? row[i][l] : "";
        if (i) line += " ";
        line += " " + cell + std::string(width[i] - DisplayWidth(cell), ' ') + " ";
      }
      out_ << line << " \n";
    }
  }
}

}  // namespace component
