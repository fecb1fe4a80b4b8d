#include "platform/goyaml/decode.h"

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <optional>
#include <istream>
#include <streambuf>
#include <unordered_map>
#include <type_traits>
#include <unordered_set>

#include "platform/gocompat/base64.h"
#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/gocompat/utf8.h"
#include "platform/gojson/gojson.h"
#include "platform/gojson/object_builder.h"
#include "platform/goyaml/printable.h"
#include "platform/goyaml/resolve.h"
#include "platform/stack/stack.h"

namespace platform::goyaml {
namespace {

using Json = nlohmann::ordered_json;

// What a value costs in memory, roughly: a node and the bytes of its text.
constexpr std::size_t kNodeCost = 64;
// Aliases may grow a document by this much whatever its size...
constexpr std::size_t kAliasAllowance = std::size_t{16} << 20;
// ...and by this many times its own size.
constexpr std::size_t kAliasFactor = 4;

// Thrown inside the event handler, which the parser calls, and caught around the parse.
struct DecodeFailure {
  std::string message;
};

[[noreturn]] void Fail(std::string message) { throw DecodeFailure{std::move(message)}; }

bool Plain(const std::string& tag) { return tag == "?"; }

Json FloatValue(const std::string& s, bool json_floats) {
  std::string plain;
  for (char c : s)
    if (c != '_') plain += c;
  const std::string lower = gocompat::ToLower(plain);
  double f = 0;
  if (lower == ".nan") {
    f = std::nan("");
  } else if (lower == ".inf" || lower == "+.inf") {
    f = HUGE_VAL;
  } else if (lower == "-.inf") {
    f = -HUGE_VAL;
  } else {
    f = std::strtod(plain.c_str(), nullptr);
  }
  if (json_floats && !std::isfinite(f))
    Fail(std::isnan(f) ? "json: unsupported value: NaN"
                       : (f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
  return f;
}

// The value of a scalar: quoted and explicitly tagged strings stay text, plain ones (and those
// tagged as another core type) are resolved as Go's reader does. A !!binary scalar is the bytes
// its Base64 holds, so text that Marshal wrote that way (bytes that are not UTF-8) reads back
// as it was.
Json ScalarValue(const std::string& tag, const std::string& s, bool json_floats) {
  if (tag == "tag:yaml.org,2002:binary") {
    auto bytes = gocompat::Base64Decode(s);
    if (!bytes) Fail("yaml: !!binary value contains invalid base64 data");
    return std::move(*bytes);
  }
  if (!Plain(tag) && tag != "tag:yaml.org,2002:int" && tag != "tag:yaml.org,2002:float" &&
      tag != "tag:yaml.org,2002:bool" && tag != "tag:yaml.org,2002:null")
    return s;
  switch (ResolvePlain(s)) {
    case PlainTag::kNull:
      return nullptr;
    case PlainTag::kBool: {
      const std::string lower = gocompat::ToLower(s);
      return lower == "y" || lower == "yes" || lower == "true" || lower == "on";
    }
    case PlainTag::kInt:
      if (auto i = gocompat::ParseInt(s, 0, 64)) return *i;
      if (auto u = gocompat::ParseUint(s, 0, 64)) return *u;
      return FloatValue(s, json_floats);
    case PlainTag::kFloat:
      return FloatValue(s, json_floats);
    case PlainTag::kTimestamp:
    case PlainTag::kStr:
      return s;
  }
  return s;
}

// The text of a mapping key as the JSON conversion writes it.
std::string KeyText(const Json& v, int line) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return v.dump();
    case Json::value_t::number_float:
      return gojson::FormatFloat(v.get<double>());
    case Json::value_t::null:
      return "null";
    default:
      Fail(fmt::format("yaml: line {}: mapping keys must be scalars", line));
  }
}

}  // namespace

// Lets the builder spend a caller's budget.
class DecodeAccess {
 public:
  static std::size_t& Spent(AliasBudget& b) { return b.spent_; }
  static std::size_t Limit(const AliasBudget& b) { return b.limit_; }
  static std::size_t& Decoded(AliasBudget& b) { return b.decoded_; }
  static std::size_t DecodedLimit(const AliasBudget& b) { return b.decoded_limit_; }
};

AliasBudget::AliasBudget(std::size_t stream_size)
    : limit_(kAliasAllowance + kAliasFactor * stream_size) {}

namespace {

// What the builder makes of scalars.
enum class Scalars {
  kTyped,           // as Go's reader types them; NaN and infinities stay floats
  kTypedJSONFloats, // as Go's reader types them; NaN and infinities fail as JSON refuses them
  kText,            // their text, nulls aside; keys given twice as a node tree reads them
};

// Builds the JSON value from the parser's events.
class Builder : public YAML::EventHandler {
 public:
  Builder(AliasBudget& budget, Scalars scalars, bool repair_escapes)
      : repair_escapes_(repair_escapes),
        alias_limit_(DecodeAccess::Limit(budget)),
        aliased_(DecodeAccess::Spent(budget)),
        decoded_limit_(DecodeAccess::DecodedLimit(budget)),
        decoded_(DecodeAccess::Decoded(budget)),
        json_floats_(scalars == Scalars::kTypedJSONFloats),
        text_(scalars == Scalars::kText) {}

  void OnAnchor(const YAML::Mark&, const std::string& name) override { pending_name_ = name; }
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Name(anchor);
    Direct(kNodeCost);
    Value(mark, nullptr, kNodeCost, anchor, /*merge_key=*/false);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      // The parser refuses undefined anchors itself: this one is still being read.
      Fail(fmt::format("yaml: line {}: anchor '{}' value contains itself", mark.line + 1,
                       names_[anchor]));
    }
    Charge(it->second.cost);
    Json copy = it->second.value;
    Value(mark, std::move(copy), it->second.cost, 0, false, false, 0, it->second.later);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& parsed) override {
    const std::string& value = repair_escapes_ ? RepairedEscapes(parsed) : parsed;
    Name(anchor);
    const std::size_t cost = kNodeCost + value.size();
    Direct(cost);
    const bool merge_key = Plain(tag) && value == "<<";
    Value(mark, text_ ? Json(value) : ScalarValue(tag, value, json_floats_), cost, anchor, merge_key);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, Json::array(), anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, Json::object(), anchor);
  }
  void OnMapEnd() override { Close(); }

  DecodedYAML Take() {
    DecodedYAML out;
    out.value = std::move(root_);
    out.duplicates = std::move(duplicates_);
    return out;
  }

 private:
  // Scalars::kText: what a collection brings to a merge where that differs from what its
  // look-ups give. A node tree's look-up finds the first value of a key given twice, but merging
  // sets every entry in turn, so the last one stays.
  struct Later {
    std::unordered_map<std::string, Json> values;  // a mapping's repeated keys: the last value
    std::vector<std::shared_ptr<const Later>> items;  // a sequence's mappings, by index
  };

  struct Frame {
    Json value;
    std::unique_ptr<gojson::ObjectBuilder> members;  // for a mapping
    YAML::anchor_t anchor = 0;
    int line = 0;
    std::size_t path_mark = 0;  // length of path_ before this collection's entries
    // Mapping state: the key read and waiting for its value.
    bool have_key = false;
    bool merge_pending = false;
    std::string key;
    int key_line = 0;
    // Keys written in this mapping itself, kept once a merge has added others.
    bool merged = false;
    std::unordered_set<std::string> explicit_keys;
    Later later;
    std::size_t cost = kNodeCost;  // of the collection and all it holds so far
  };

  // Counts memory spent on copies made for anchors and aliases.
  void Charge(std::size_t cost) {
    aliased_ += cost;
    if (aliased_ > alias_limit_) Fail("yaml: document contains excessive aliasing");
  }

  // Counts memory spent on the values the text itself gives.
  void Direct(std::size_t cost) {
    decoded_ += cost;
    if (decoded_ > decoded_limit_) Fail(fmt::format("yaml: document decodes to more than {} bytes", decoded_limit_));
  }

  void Name(YAML::anchor_t anchor) {
    if (anchor != 0) names_[anchor] = std::move(pending_name_);
  }

  void Open(const YAML::Mark& mark, Json value, YAML::anchor_t anchor) {
    Name(anchor);
    if (static_cast<int>(stack_.size()) >= kMaxDepth)
      Fail(fmt::format("yaml: line {}: exceeded max depth of {}", mark.line + 1, kMaxDepth));
    Direct(kNodeCost);
    // The path of the entries: that of the value this collection is.
    std::size_t mark_len = path_.size();
    if (!stack_.empty()) {
      Frame& parent = stack_.back();
      if (parent.members) {
        if (!parent.have_key) Fail(fmt::format("yaml: line {}: mapping keys must be scalars", mark.line + 1));
      }
      AppendPathOfNext(parent);
    }
    Frame f;
    f.value = std::move(value);
    if (f.value.is_object()) f.members = std::make_unique<gojson::ObjectBuilder>(f.value);
    f.anchor = anchor;
    f.line = mark.line + 1;
    f.path_mark = mark_len;
    stack_.push_back(std::move(f));
  }

  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    path_.resize(f.path_mark);
    f.members.reset();
    if (f.value.is_object()) SortKeys(f.value);
    std::shared_ptr<const Later> later;
    if (!f.later.values.empty() || !f.later.items.empty())
      later = std::make_shared<const Later>(std::move(f.later));
    Value(YAML::Mark(), std::move(f.value), f.cost, f.anchor, false, /*closing=*/true, f.line,
          std::move(later));
  }

  // The path element of the next value in parent, appended to path_.
  void AppendPathOfNext(const Frame& parent) {
    if (parent.members) {
      if (!path_.empty()) path_ += '.';
      path_ += parent.key;
    } else {
      path_ += fmt::format("[{}]", parent.value.size());
    }
  }

  // A finished value: the root, an item, a key or a mapping's value.
  void Value(const YAML::Mark& mark, Json v, std::size_t cost, YAML::anchor_t anchor,
             bool merge_key, bool closing = false, int line = 0,
             std::shared_ptr<const Later> later = nullptr) {
    if (!closing) line = mark.line + 1;
    if (anchor != 0) {
      // The anchor keeps a copy of its value: that copy counts against aliasing too, or nested
      // anchors over one large value would each keep all of it.
      Charge(cost);
      anchors_[anchor] = Anchored{v, cost, later};
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    f.cost += cost;
    if (!f.members) {
      if (later) {
        f.later.items.resize(f.value.size() + 1);
        f.later.items.back() = std::move(later);
      }
      f.value.push_back(std::move(v));
      return;
    }
    if (!f.have_key) {
      f.key = KeyText(v, line);
      f.key_line = line;
      f.merge_pending = merge_key;
      f.have_key = true;
      return;
    }
    f.have_key = false;
    if (f.merge_pending) {
      Merge(f, std::move(v), later.get());
      return;
    }
    if (text_ && !f.merged && f.members->Contains(f.key)) {
      // The first value stays for look-ups; once a merge key rebuilds the mapping, every entry
      // is set in turn and the last one stays.
      f.later.values.insert_or_assign(f.key, std::move(v));
      if (duplicates_.size() < kMaxReportedDuplicates)
        duplicates_.push_back({path_.empty() ? f.key : path_ + "." + f.key, f.key, f.key_line});
      return;
    }
    const bool fresh = f.members->Set(f.key, std::move(v));
    const bool repeated = f.merged ? !f.explicit_keys.insert(f.key).second : !fresh;
    if (repeated && duplicates_.size() < kMaxReportedDuplicates) {
      std::string path = path_.empty() ? f.key : path_ + "." + f.key;
      duplicates_.push_back({std::move(path), f.key, f.key_line});
    }
  }

  // Merges the keys of a mapping, or of a sequence of mappings (earlier ones win), into the
  // mapping being read, in the place the merge key stands.
  void Merge(Frame& f, Json v, const Later* later) {
    const auto fail = [&] {
      Fail(fmt::format("yaml: line {}: map merge requires map or sequence of maps as the value",
                       f.key_line));
    };
    if (!f.merged) {
      f.merged = true;
      for (auto& [key, value] : f.later.values) f.members->Set(key, std::move(value));
      f.later.values.clear();
      for (auto it = f.value.begin(); it != f.value.end(); ++it) f.explicit_keys.insert(it.key());
    }
    auto merge_one = [&](Json& m, const Later* last) {
      for (auto it = m.begin(); it != m.end(); ++it) {
        const Json* last_value = nullptr;
        if (last) {
          auto found = last->values.find(it.key());
          if (found != last->values.end()) last_value = &found->second;
        }
        f.members->Set(it.key(), last_value ? Json(*last_value) : std::move(*it));
      }
    };
    if (v.is_object()) {
      merge_one(v, later);
    } else if (v.is_array()) {
      for (const auto& e : v)
        if (!e.is_object()) fail();
      for (std::size_t i = v.size(); i-- > 0;)
        merge_one(v[i], later && i < later->items.size() ? later->items[i].get() : nullptr);
    } else {
      fail();
    }
  }

  // Go writes the keys of a map in byte order.
  static void SortKeys(Json& obj) {
    auto& members = obj.get_ref<Json::object_t&>();
    std::vector<std::size_t> order(members.size());
    std::iota(order.begin(), order.end(), 0);
    auto& vec = static_cast<std::vector<std::pair<const std::string, Json>>&>(members);
    if (std::is_sorted(vec.begin(), vec.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; }))
      return;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return vec[a].first < vec[b].first; });
    // The keys are distinct already: the sorted members are appended without a look-up.
    Json sorted = Json::object();
    auto& out = static_cast<std::vector<std::pair<const std::string, Json>>&>(
        sorted.get_ref<Json::object_t&>());
    out.reserve(vec.size());
    for (std::size_t i : order) out.emplace_back(vec[i].first, std::move(vec[i].second));
    obj = std::move(sorted);
  }

  struct Anchored {
    Json value;
    std::size_t cost = 0;
    std::shared_ptr<const Later> later;
  };

  // The parser reads the escapes \N and \_ as the lone bytes 0x85 and 0xA0, where Go's reader
  // gives U+0085 and U+00A0. In a text that is valid UTF-8, only those escapes make such bytes:
  // each byte that is not part of a character is what one of them stands for.
  static std::string RepairedEscapes(const std::string& value) {
    std::string out;
    out.reserve(value.size() + 4);
    for (std::string_view rest = value; !rest.empty();) {
      const auto [r, width] = gocompat::DecodeRune(rest);
      const auto byte = static_cast<unsigned char>(rest[0]);
      if (r == gocompat::kRuneError && width == 1 && (byte == 0x85 || byte == 0xA0)) {
        gocompat::AppendRune(out, byte);
      } else {
        out.append(rest.substr(0, width));
      }
      rest.remove_prefix(width);
    }
    return out;
  }

  bool repair_escapes_;
  std::size_t alias_limit_;
  std::size_t& aliased_;
  std::size_t decoded_limit_;
  std::size_t& decoded_;
  bool json_floats_;
  bool text_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  std::unordered_map<YAML::anchor_t, std::string> names_;
  std::string pending_name_;
  std::string path_;
  Json root_;
  std::vector<DuplicateKey> duplicates_;
};

// The parser reads a whole flow collection ("[a, b, ...]") before it reports any of it, at
// some hundreds of bytes per entry: a single 8 MiB flow list costs it a gigabyte. The entries
// of each flow collection are therefore counted before the text reaches it, each collection's
// own (a nested collection is one entry of the collection around it), and those of an outermost
// collection with all the collections inside it. The count is lexical:
// quoted scalars and comments are skipped, and an indicator counts only where a token starts.
std::optional<std::string> CheckFlowEntries(std::string_view text) {
  struct Open {
    std::size_t entries = 0;
    bool in_entry = false;  // something stands since the collection opened or the last ','
  };
  std::vector<Open> open;
  std::size_t in_all = 0;  // entries of the outermost open collection and those inside it
  int line = 1;
  char prev = '\n';  // last character outside quotes and comments
  // Counts an entry of the innermost collection at its ',' (an empty one too), or at the
  // collection's end where one stands: an error past a bound.
  const auto end_entry = [&](bool comma) -> std::optional<std::string> {
    Open& o = open.back();
    if (!comma && !o.in_entry) return std::nullopt;
    o.in_entry = false;
    if (++o.entries > kMaxFlowEntries)
      return fmt::format("yaml: line {}: flow collection holds more than {} entries", line, kMaxFlowEntries);
    if (++in_all > kMaxFlowEntriesInAll)
      return fmt::format("yaml: line {}: flow collection holds more than {} entries with those of the "
                         "collections inside it", line, kMaxFlowEntriesInAll);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool token_start = prev == '\n' || prev == ' ' || prev == '\t' || prev == '[' ||
                             prev == '{' || prev == ',' || prev == ':' || prev == '-' ||
                             prev == '?';
    if (c == '\n') {
      ++line;
    } else if (c == '#' && (prev == '\n' || prev == ' ' || prev == '\t')) {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    } else if ((c == '\'' || c == '"') && token_start) {
      if (!open.empty()) open.back().in_entry = true;
      for (++i; i < text.size(); ++i) {
        if (text[i] == '\n') ++line;
        if (c == '"' && text[i] == '\\') {
          ++i;
        } else if (text[i] == c) {
          if (c == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
            ++i;
          } else {
            break;
          }
        }
      }
      prev = c;
      continue;
    } else if ((c == '[' || c == '{') && token_start) {
      if (!open.empty()) open.back().in_entry = true;
      open.emplace_back();
    } else if ((c == ']' || c == '}') && !open.empty()) {
      if (auto err = end_entry(false)) return err;
      open.pop_back();
      if (open.empty()) in_all = 0;  // the parser lets go of it
    } else if (c == ',' && !open.empty()) {
      if (auto err = end_entry(true)) return err;
    } else if (c != ' ' && c != '\t' && c != '\r' && !open.empty()) {
      open.back().in_entry = true;
    }
    prev = c;
  }
  return std::nullopt;
}

// Most configuration files (the ozv configuration, kubeconfigs) are block mappings and block
// sequences of mappings whose scalars are plain words or simple double-quoted texts. Those are
// read here directly, a line at a time, and handed to the builder as the parser would hand them;
// anything else (flow collections, anchors, tags, escapes, single quotes, comments after a
// value, scalars over several lines, tabs, odd indentation, sequences of scalars) leaves the
// whole text to the parser. Only characters that cannot start or end a YAML construct are
// taken, so the scalars read are exactly the parser's.
class BlockMappingReader {
 public:
  /// Whether text is such a document; then Emit hands it to a builder. Nothing is stored:
  /// Emit reads the text again.
  static bool Scan(std::string_view text) {
    NoHandler none;
    return Walk(text, none);
  }

  template <typename Handler>
  static void Emit(std::string_view text, Handler& h) {
    Walk(text, h);
  }

 private:
  static constexpr int kMaxFastDepth = 64;
  static constexpr std::size_t kMaxKey = 1000;  // the parser limits simple keys to 1024

  struct NoHandler {
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) {}
    void OnMapEnd() {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) {}
    void OnSequenceEnd() {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) {}
  };

  // An open block collection: a mapping whose keys stand at `indent`, or a sequence whose
  // dashes do.
  struct Block {
    bool sequence;
    std::size_t indent;
  };

  template <typename Handler>
  static bool Walk(std::string_view text, Handler& h) {
    constexpr bool kEmit = !std::is_same_v<Handler, NoHandler>;
    const std::string plain_tag = "?";
    const std::string quoted_tag = "!";
    std::string scalar_text;
    YAML::Mark mark;
    std::vector<Block> blocks;
    int line = -1;
    bool pending = false;  // the last key has no value on its line: a block or null follows
    auto open = [&](bool sequence, std::size_t indent) {
      if (blocks.size() >= static_cast<std::size_t>(kMaxFastDepth)) return false;
      mark.line = line;
      if (sequence)
        h.OnSequenceStart(mark, plain_tag, YAML::NullAnchor, YAML::EmitterStyle::Block);
      else
        h.OnMapStart(mark, plain_tag, YAML::NullAnchor, YAML::EmitterStyle::Block);
      blocks.push_back({sequence, indent});
      return true;
    };
    auto close = [&] {
      if (blocks.back().sequence)
        h.OnSequenceEnd();
      else
        h.OnMapEnd();
      blocks.pop_back();
    };
    auto null = [&](int at) {
      mark.line = at;
      h.OnNull(mark, YAML::NullAnchor);
    };
    auto scalar = [&](std::string_view w, bool quoted) {
      if constexpr (kEmit) {
        // The parser reports these plain words as nulls, not as scalars.
        if (!quoted && (w == "null" || w == "Null" || w == "NULL")) return null(line);
        mark.line = line;
        scalar_text.assign(w);
        h.OnScalar(mark, quoted ? quoted_tag : plain_tag, YAML::NullAnchor, scalar_text);
      }
    };
    // "key: value" or "key:" standing at column `at` of the line, in the mapping on top.
    auto entry = [&](std::string_view l, std::size_t at) {
      const std::size_t colon = l.find(':', at);
      if (colon == std::string_view::npos || colon == at || colon - at > kMaxKey) return false;
      const std::string_view key = l.substr(at, colon - at);
      if (!Word(key, /*key=*/true)) return false;
      scalar(key, false);
      pending = colon + 1 == l.size();
      if (pending) return true;
      if (l[colon + 1] != ' ' || colon + 2 >= l.size()) return false;
      const std::string_view value = l.substr(colon + 2);
      if (Quoted(value)) {
        scalar(value.substr(1, value.size() - 2), true);
        return true;
      }
      if (!Word(value, /*key=*/false)) return false;
      scalar(value, false);
      return true;
    };

    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view l = text.substr(pos, end - pos);
      pos = end + 1;
      ++line;
      const std::size_t n = l.find_first_not_of(' ');
      if (n == std::string_view::npos) continue;  // blank
      if (l[n] == '#') continue;                  // comment line
      if (n > static_cast<std::size_t>(kMaxFastDepth) * 8) return false;
      const bool dash = l[n] == '-';
      if (dash && (n + 2 >= l.size() || l[n + 1] != ' ' || l[n + 2] == ' ')) return false;
      if (pending) {
        // The value of the last key: a mapping or a sequence below it (a sequence may stand at
        // the key's own column), else null.
        pending = false;
        const std::size_t key_at = blocks.back().indent;
        if (n > key_at || (dash && n == key_at)) {
          if (!open(dash, n)) return false;
        } else {
          null(line - 1);
        }
      } else if (blocks.empty()) {
        if (dash || !open(false, n)) return false;
      } else if (n > blocks.back().indent) {
        return false;  // more of the last value, or a collection where a value stands
      }
      // Collections deeper than this line end; a sequence ends at a key of its own column.
      while (!blocks.empty() && (blocks.back().indent > n || (!dash && blocks.back().sequence &&
                                                              blocks.back().indent == n)))
        close();
      if (blocks.empty() || blocks.back().indent != n || blocks.back().sequence != dash) return false;
      if (dash) {
        // A new entry of the sequence: a mapping whose first key follows the dash.
        if (!open(false, n + 2)) return false;
        if (!entry(l, n + 2)) return false;
      } else if (!entry(l, n)) {
        return false;
      }
    }
    if (blocks.empty()) return false;
    if (pending) null(line);
    while (!blocks.empty()) close();
    return true;
  }

  static bool Inner(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '/' || c == '+' || c == '-' || c == '=';
  }

  // A plain scalar of safe characters. A key starts with a letter, digit or '_' (so that no
  // line starts with a marker or an indicator); a value may also start with '-', '+', '.', '/'
  // or '=' when more follows ("-1", ".5", but not "-", which would open a sequence). A value may
  // hold ':' between two safe characters ("https://host:6443"), never at its end or before a
  // blank, where it would end the scalar.
  static bool Word(std::string_view w, bool key) {
    if (w.empty()) return false;
    const char first = w.front();
    const bool plain_first = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') ||
                             (first >= '0' && first <= '9') || first == '_';
    if (!plain_first && (key || !Inner(first) || w.size() < 2 || w[1] == '-')) return false;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (Inner(w[i])) continue;
      if (key || w[i] != ':' || i == 0 || i + 1 == w.size() || !Inner(w[i - 1]) || !Inner(w[i + 1]))
        return false;
    }
    return true;
  }

  // A double-quoted text on one line without escapes: printable ASCII between the quotes.
  static bool Quoted(std::string_view w) {
    if (w.size() < 2 || w.front() != '"' || w.back() != '"') return false;
    return std::all_of(w.begin() + 1, w.end() - 1,
                       [](char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; });
  }
};

// Reads the text in place, without copying it into a stream of its own.
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(std::string_view text) {
    char* p = const_cast<char*>(text.data());
    setg(p, p, p + text.size());
  }
};

// The parser reads nested collections by recursion in frames of its own: a read that may nest
// kMaxDepth levels deep takes this much stack, which a read on a thread with less left gets on a
// fresh one (or, without a thread for it, tries here).
constexpr std::size_t kParseStack = std::size_t{1} << 20;

errors::Result<DecodedYAML> RunHere(std::string_view text, AliasBudget& budget, Scalars scalars);

errors::Result<DecodedYAML> Run(std::string_view text, AliasBudget& budget, Scalars scalars) {
  if (stack::Short(kParseStack)) [[unlikely]]
    return stack::OnFreshStack([&] { return Run(text, budget, scalars); }, [&] { return RunHere(text, budget, scalars); });
  return RunHere(text, budget, scalars);
}

errors::Result<DecodedYAML> RunHere(std::string_view text, AliasBudget& budget, Scalars scalars) {
  // A line that ends in a carriage return alone ends there, for both readers below.
  const std::optional<std::string> breaks = LoneCarriageReturnsAsLineFeeds(text);
  if (breaks) text = *breaks;
  // Before either reader below: the direct reader takes only safe characters, the parser would
  // take any.
  if (auto printable = CheckPrintable(text); !printable) return errors::Fail(printable.error());
  if (auto flow = CheckFlowEntries(text)) return errors::Fail(errors::New(*flow));
  // Only a valid UTF-8 text that holds one of the escapes the parser misreads needs repairs. The
  // texts of a node tree (LoadNode) are the parser's, and so are those given in their place.
  const bool repair_escapes =
      scalars != Scalars::kText &&
      (text.find("\\N") != std::string_view::npos || text.find("\\_") != std::string_view::npos) &&
      gocompat::ValidUTF8(text);
  Builder builder(budget, scalars, repair_escapes);
  try {
    if (BlockMappingReader::Scan(text)) {
      BlockMappingReader::Emit(text, builder);
      return builder.Take();
    }
    ViewBuffer buf(text);
    std::istream in(&buf);
    YAML::Parser parser(in);
    parser.HandleNextDocument(builder);
  } catch (const DecodeFailure& f) {
    return errors::Fail(errors::New(f.message));
  } catch (const YAML::DeepRecursion& e) {
    return errors::Fail(
        errors::New(fmt::format("yaml: line {}: exceeded max depth of {}", e.mark.line + 1, kMaxDepth)));
  } catch (const YAML::Exception& e) {
    return errors::Fail(errors::New(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg)));
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(fmt::format("yaml: {}", e.what())));
  }
  return builder.Take();
}

bool IsMergeKey(const YAML::Node& key) {
  return key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<";
}

// Resolves the merge keys of every mapping below node, in place. The bounds were checked
// before, so the walk, which visits shared nodes once per reference, stays within them.
void ResolveMerges(YAML::Node node) {
  // Nested deeper than this thread's stack holds, the walk goes on on fresh stacks.
  if (stack::Short()) [[unlikely]]
    return stack::OnFreshStack([&] { ResolveMerges(node); }, [] {
      throw DecodeFailure{"yaml: nested too deep: no memory for a fresh stack"};
    });
  if (node.IsSequence()) {
    for (auto item : node) ResolveMerges(item);
    return;
  }
  if (!node.IsMap()) return;
  bool has_merge = false;
  for (const auto& kv : node) {
    if (IsMergeKey(kv.first)) has_merge = true;
    ResolveMerges(kv.second);
  }
  if (!has_merge) return;
  YAML::Node merged(YAML::NodeType::Map);
  // Keys compare by their text, as in the decoded value.
  const auto set = [&](const YAML::Node& key, const YAML::Node& value) {
    if (key.IsScalar())
      merged[key.Scalar()] = value;
    else
      merged[key] = value;
  };
  for (const auto& kv : node) {
    if (!IsMergeKey(kv.first)) {
      set(kv.first, kv.second);
      continue;
    }
    const auto fail = [&] {
      throw DecodeFailure{fmt::format(
          "yaml: line {}: map merge requires map or sequence of maps as the value",
          kv.first.Mark().line + 1)};
    };
    const YAML::Node& v = kv.second;
    if (v.IsMap()) {
      for (const auto& m : v) set(m.first, m.second);
    } else if (v.IsSequence()) {
      for (const auto& e : v)
        if (!e.IsMap()) fail();
      for (std::size_t i = v.size(); i-- > 0;)
        for (const auto& m : v[i]) set(m.first, m.second);
    } else {
      fail();
    }
  }
  node = merged;
}

errors::Result<YAML::Node> LoadNodeHere(std::string_view text) {
  const std::optional<std::string> breaks = LoneCarriageReturnsAsLineFeeds(text);
  if (breaks) text = *breaks;
  AliasBudget budget(text.size());
  if (auto checked = Run(text, budget, Scalars::kTyped); !checked) return errors::Fail(checked.error());
  try {
    YAML::Node root = YAML::Load(std::string(text));
    ResolveMerges(root);
    return root;
  } catch (const DecodeFailure& f) {
    return errors::Fail(errors::New(f.message));
  } catch (const YAML::Exception& e) {
    return errors::Fail(errors::New(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg)));
  }
}

}  // namespace

errors::Result<DecodedYAML> Decode(std::string_view text, AliasBudget& budget) {
  return Run(text, budget, Scalars::kTypedJSONFloats);
}

errors::Result<DecodedYAML> Decode(std::string_view text) {
  AliasBudget budget(text.size());
  return Run(text, budget, Scalars::kTypedJSONFloats);
}

errors::Result<nlohmann::ordered_json> DecodeScalarTexts(std::string_view text) {
  AliasBudget budget(text.size());
  auto decoded = Run(text, budget, Scalars::kText);
  if (!decoded) return errors::Fail(decoded.error());
  return std::move(decoded->value);
}

errors::Result<YAML::Node> LoadNode(std::string_view text) {
  if (stack::Short(kParseStack)) [[unlikely]]
    return stack::OnFreshStack([&] { return LoadNode(text); }, [&] { return LoadNodeHere(text); });
  return LoadNodeHere(text);
}

}  // namespace platform::goyaml
