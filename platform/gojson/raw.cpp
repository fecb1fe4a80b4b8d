#include "platform/gojson/raw.h"

#include <algorithm>

#include "platform/gojson/gojson.h"
#include "platform/gojson/parse.h"
#include "platform/gojson/scanner.h"

namespace platform::gojson {

namespace {

using Json = nlohmann::ordered_json;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks text that Parse accepted, beside the tree it made, recording each value's span. The
// walk is iterative so that documents nested to the parser's depth limit do not exhaust the
// stack. Every read is bounded: text that is not the tree's gives wrong spans, never a read
// past its end.
class SpanWalker {
 public:
  SpanWalker(std::string_view s, SpanIndex& out) : s_(s), out_(out) {}

  void Run(const Json& root) {
    struct Frame {
      const Json* node;
      std::size_t start;
    };
    std::vector<Frame> stack;
    const Json* pending = &root;
    for (;;) {
      if (pending == &skip_) {
        Skip();
        pending = nullptr;
      } else if (pending) {
        Space();
        const std::size_t start = pos_;
        const char c = Cur();
        if ((c == '{' && !pending->is_object()) || (c == '[' && !pending->is_array())) {
          // An earlier value of a key named twice, of another kind than the one kept.
          Skip();
          pending = nullptr;
        } else if (c == '{' || c == '[') {
          ++pos_;
          stack.push_back({pending, start});
          pending = nullptr;
          Space();
          if (Cur() == '}' || Cur() == ']') {
            ++pos_;
            out_[stack.back().node] = Span(start);
            stack.pop_back();
          } else {
            pending = Next(stack.back().node, true);
            continue;
          }
        } else {
          Scalar();
          out_[pending] = Span(start);
          pending = nullptr;
        }
      }
      if (stack.empty()) return;
      Space();
      if (Cur() == ',') {
        ++pos_;
        pending = Next(stack.back().node, false);
        continue;
      }
      ++pos_;  // '}' or ']'
      out_[stack.back().node] = Span(stack.back().start);
      stack.pop_back();
      indices_.pop_back();
    }
  }

 private:
  char Cur() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  std::string_view Span(std::size_t start) const {
    const std::size_t end = std::min(pos_, s_.size());
    const std::size_t begin = std::min(start, end);
    return s_.substr(begin, end - begin);
  }

  void Space() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  // The child of `parent` whose text starts at the current position; for an object, reads the
  // key and the colon first.
  const Json* Next(const Json* parent, bool first) {
    if (first) indices_.push_back(0);
    if (parent == &skip_) return &skip_;
    if (parent->is_array()) {
      const std::size_t i = indices_.back()++;
      return i < parent->size() ? &(*parent)[i] : &skip_;
    }
    Space();
    const std::size_t kstart = pos_;
    String();
    auto key = Parse(Span(kstart));
    Space();
    ++pos_;  // ':'
    if (!key || !key->is_string() || !parent->is_object()) return &skip_;
    auto it = parent->find(key->get_ref<const std::string&>());
    return it == parent->end() ? &skip_ : &it.value();
  }

  // Passes over a value whose node the tree does not hold (an earlier value of a key named twice;
  // the value kept is walked later and overrides what was recorded).
  void Skip() {
    Space();
    int depth = 0;
    do {
      const char c = Cur();
      if (c == '\0') return;
      if (c == '"') {
        String();
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      if (depth == 0 && c != '}' && c != ']') {
        Scalar();
        return;
      }
      ++pos_;
    } while (depth > 0);
  }

  void String() {
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
    ++pos_;
  }

  void Scalar() {
    if (Cur() == '"') {
      String();
      return;
    }
    while (pos_ < s_.size() && !IsSpace(s_[pos_]) && s_[pos_] != ',' && s_[pos_] != ']' && s_[pos_] != '}') ++pos_;
  }

  std::string_view s_;
  SpanIndex& out_;
  std::size_t pos_ = 0;
  std::vector<std::size_t> indices_;
  const Json skip_;
};

}  // namespace

Json RawValue(std::string text) {
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kRawSubtype);
}

bool IsRaw(const Json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawSubtype;
}

std::string_view RawText(const Json& v) {
  const auto& b = v.get_binary();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

errors::Result<std::string> Compact(std::string_view text, bool escape_html) {
  // Syntax only: a number beyond float64 is valid JSON text and stays as written.
  if (auto syntax = CheckValid(text)) return errors::Fail(*syntax);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsSpace(c)) continue;
    if (c != '"') {
      out += c;
      continue;
    }
    // A string: copied as written, but for the characters Go escapes in Marshaler output.
    out += c;
    for (++i; text[i] != '"'; ++i) {
      const char d = text[i];
      if (d == '\\') {
        out += d;
        out += text[++i];
        continue;
      }
      if (escape_html && (d == '<' || d == '>' || d == '&')) {
        out += d == '<' ? "\\u003c" : d == '>' ? "\\u003e" : "\\u0026";
        continue;
      }
      if (d == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
        out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
        i += 2;
        continue;
      }
      out += d;
    }
    out += '"';
  }
  return out;
}

SpanIndex ValueSpans(std::string_view text, const Json& root) {
  SpanIndex out;
  SpanWalker(text, out).Run(root);
  return out;
}

}  // namespace platform::gojson
