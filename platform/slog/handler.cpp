/*
 * Formats records as text, JSON or plain lines and hands each finished line to a writer in a
 * single call. One class, CommonHandler, serves the three formats; a short-lived HandleState does
 * the appending and tracks the separator and the group path. WithAttrs formats its attributes once
 * into a copy of the handler, and Handle later pastes that text in front of the record's own
 * attributes. WithGroup only notes a name, and the group is opened when attributes follow.
 */
#include "platform/slog/handler.h"

#include <cmath>
#include <iostream>
#include <mutex>

#include "platform/gocompat/strconv.h"
#include "platform/gocompat/utf8.h"
#include "platform/gojson/floatfmt.h"
#include "platform/gojson/gojson.h"
#include "platform/stdio/stdio.h"

namespace platform::slog {

namespace {

class StreamWriter final : public Writer {
 public:
  explicit StreamWriter(std::ostream& out) : out_(out) {}
  errors::Status Write(std::string_view data) override {
    // Keeps the lines of several threads from mixing, but only among calls through this writer;
    // other users of the same stream are not held off.
    std::lock_guard lock(mu_);
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Flushing before the check lets an error of the underlying device show up for this record.
    // The stream's error state stays set, so later calls fail too until someone clears it.
    out_.flush();
    if (!out_) return errors::Fail(errors::New("slog: write to stream failed"));
    return {};
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
};

// A log waits for its reader, as any program's output does, until the program is told to stop
// (stdio::StopWaiting).
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, std::string name)
      : out_(fd, std::move(name), stdio::SideOutput::Descriptor::kOwned) {}
  errors::Status Write(std::string_view data) override {
    const auto outcome = out_.Write(data);
    // Only these two outcomes are reported as errors. The message is the reason kept by the side
    // output, with a fixed text in case it has none.
    if (outcome != stdio::Outcome::kLost && outcome != stdio::Outcome::kQuiet) return {};
    return errors::Fail(errors::New(out_.Lost().value_or("log: lost")));
  }
  std::optional<std::string> Lost() const override { return out_.Lost(); }

 private:
  stdio::SideOutput out_;
};

enum class Format { Text, JSON, Plain };

class CommonHandler;

// The state of formatting one record (or one WithAttrs call) into a buffer.
struct HandleState {
  // A reference, so the handler must outlive the state; both users create the state on the stack.
  const CommonHandler& h;
  std::string& buf;
  // Written in front of the next key. It is empty at the start of a line and right after an
  // opening brace.
  std::string_view sep;
  std::string prefix;  // text: the dotted group path in front of keys

  void AppendString(std::string_view s);
  void AppendKey(std::string_view key);
  void AppendTime(const Time& t);
  void AppendValue(const Value& v);
  void AppendError(std::string_view message) { AppendString("!ERROR:" + std::string(message)); }
  bool AppendAttr(const Attr& a);
  bool AppendAttrs(const std::vector<Attr>& attrs);
  void OpenGroup(std::string_view name);
  void CloseGroup(std::string_view name);
  void OpenGroups();
  void AppendNonBuiltIns(const Record& r);
};

class CommonHandler final : public Handler {
 public:
  CommonHandler(Format format, HandlerOptions opts) : format_(format), opts_(std::move(opts)) {
    // From here on the writer is never null, which Handle and Lost rely on. Copies made by
    // WithAttrs and WithGroup share it.
    if (!opts_.writer) opts_.writer = NewStreamWriter(std::cerr);
  }

  bool Enabled(Level level) const override { return level >= opts_.level; }
  errors::Status Handle(const Record& r) const override;
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;
  std::optional<std::string> Lost() const override { return opts_.writer->Lost(); }

  bool json() const { return format_ == Format::JSON; }
  std::string_view AttrSep() const { return json() ? "," : " "; }

 private:
  friend struct HandleState;

  Format format_;
  HandlerOptions opts_;
  std::string preformatted_;  // attributes given to WithAttrs, already formatted
  std::string group_prefix_;  // text: group path of the preformatted attributes
  // Names given to WithGroup, outermost first. Those from index open_groups_ on have not been
  // written anywhere yet.
  std::vector<std::string> groups_;
  size_t open_groups_ = 0;  // groups already opened inside preformatted_
};

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Anything a JSON string would escape (but a backslash), a blank and '='.
      if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20)) return true;
      ++i;
      continue;
    }
    auto [r, width] = gocompat::DecodeRune(s.substr(i));
    // Invalid bytes and U+FFFD itself are quoted alike.
    if (r == gocompat::kRuneError) return true;
    if (!gocompat::IsPrint(r)) return true;
    i += width;
  }
  return false;
}

void HandleState::AppendString(std::string_view s) {
  if (h.json()) {
    gojson::AppendQuotedString(buf, s, false);
  } else if (NeedsQuoting(s)) {
    buf += gocompat::Quote(s);
  } else {
    buf += s;
  }
}

void HandleState::AppendKey(std::string_view key) {
  buf += sep;
  // Path and key are quoted as one string: the key "my key" in group g becomes "g.my key". In JSON
  // the prefix stays empty, since nesting is shown by braces.
  if (!prefix.empty())
    AppendString(prefix + std::string(key));
  else
    AppendString(key);
  buf += h.json() ? ':' : '=';
  sep = h.AttrSep();
}

void HandleState::AppendTime(const Time& t) {
  if (h.json()) {
    buf += '"';
    buf += FormatRFC3339Nano(t);
    buf += '"';
  } else {
    buf += FormatRFC3339Millis(t);
  }
}

void HandleState::AppendValue(const Value& v) {
  switch (v.kind()) {
    case Kind::String:
      AppendString(v.AsString());
      return;
    case Kind::Int64:
      buf += std::to_string(v.AsInt64());
      return;
    case Kind::Uint64:
      buf += std::to_string(v.AsUint64());
      return;
    case Kind::Bool:
      buf += v.AsBool() ? "true" : "false";
      return;
    case Kind::Time:
      AppendTime(v.AsTime());
      return;
    case Kind::Float64: {
      double f = v.AsFloat64();
      if (!h.json()) {
        // Text and JSON use different float layouts: 1e6 is "1e+06" here and 1000000 in JSON.
        buf += gojson::FormatFloatShortest(f, 'g');
      } else if (std::isnan(f) || std::isinf(f)) {
        // JSON has no literal for NaN or infinity, so the line stays valid by carrying a quoted
        // error string as the value.
        AppendError("json: unsupported value: " + gojson::FormatFloatShortest(f, 'g'));
      } else {
        buf += gojson::FormatFloat(f);
      }
      return;
    }
    case Kind::Duration:
      if (h.json())
        buf += std::to_string(v.AsDuration().count());
      else
        buf += FormatDuration(v.AsDuration());
      return;
    case Kind::Group:
      return;  // groups are written by AppendAttr
    case Kind::Any:
      if (const auto* err = v.AsError()) {
        AppendString(err->Message());
      } else if (h.json()) {
        buf += "null";
      } else {
        AppendString("<nil>");
      }
      return;
  }
}

bool HandleState::AppendAttr(const Attr& a) {
  // Only an attribute with neither key nor value is skipped; a null under a real key is written.
  if (a.key.empty() && a.value.IsNil()) return false;
  if (a.value.kind() != Kind::Group) {
    AppendKey(a.key);
    AppendValue(a.value);
    return true;
  }
  const auto& attrs = a.value.AsGroup();
  if (attrs.empty()) return true;
  // Remembered before the group is opened, so that a group whose members all write nothing can be
  // taken back together with its key and brace.
  const size_t pos = buf.size();
  const std::string_view saved_sep = sep;
  // A group with an empty key is written inline.
  if (!a.key.empty()) OpenGroup(a.key);
  if (!AppendAttrs(attrs)) {
    buf.resize(pos);
    sep = saved_sep;
    // Undoes OpenGroup, which added the name and a dot: for "req" four characters go. JSON never
    // touched the prefix.
    if (!a.key.empty() && !h.json()) prefix.resize(prefix.size() - a.key.size() - 1);
    return false;
  }
  if (!a.key.empty()) CloseGroup(a.key);
  return true;
}

bool HandleState::AppendAttrs(const std::vector<Attr>& attrs) {
  bool non_empty = false;
  for (const auto& a : attrs)
    if (AppendAttr(a)) non_empty = true;
  return non_empty;
}

void HandleState::OpenGroup(std::string_view name) {
  if (h.json()) {
    AppendKey(name);
    buf += '{';
    // The first member follows the brace without a comma; AppendKey then sets the normal separator
    // again.
    sep = "";
  } else {
    prefix += name;
    prefix += '.';
  }
}

void HandleState::CloseGroup(std::string_view name) {
  if (h.json())
    buf += '}';
  else
    prefix.resize(prefix.size() - name.size() - 1);
  sep = h.AttrSep();
}

void HandleState::OpenGroups() {
  for (size_t i = h.open_groups_; i < h.groups_.size(); ++i) OpenGroup(h.groups_[i]);
}

void HandleState::AppendNonBuiltIns(const Record& r) {
  if (!h.preformatted_.empty()) {
    // The preformatted text was built without a leading separator, so one is added here.
    buf += sep;
    buf += h.preformatted_;
    sep = h.AttrSep();
    if (h.json() && h.preformatted_.back() == '{') sep = "";
  }
  // Groups opened by WithGroup appear only when the record has attributes of its own.
  size_t open = h.open_groups_;
  if (!r.attrs.empty()) {
    // Continues the path where the preformatted attributes stopped. With group a, attribute p,
    // then group b, this adds "a." and OpenGroups adds "b.", so x is written as "a.b.x".
    prefix += h.group_prefix_;
    const size_t pos = buf.size();
    const std::string_view saved_sep = sep;
    OpenGroups();
    open = h.groups_.size();
    if (!AppendAttrs(r.attrs)) {
      buf.resize(pos);
      sep = saved_sep;
      // The unwritten groups were rolled back, so only those inside the preformatted text still
      // need a closing brace.
      open = h.open_groups_;
    }
  }
  if (h.json()) {
    // One brace for each open group and a last one for the record: with only g.b preformatted the
    // line ends in "}}".
    for (size_t i = 0; i < open; ++i) buf += '}';
    buf += '}';
  }
}

errors::Status CommonHandler::Handle(const Record& r) const {
  std::string buf;
  if (format_ == Format::Plain) {
    if (r.time) buf += FormatLogStamp(*r.time) + " ";
    buf += r.level.String();
    buf += ' ';
    // Level and message go out bare, without keys or quotes; quoting applies only to the
    // attributes behind them.
    buf += r.message;
    HandleState s{*this, buf, " ", ""};
    s.AppendNonBuiltIns(r);
    // A message that already ends in a newline does not get a second one, unless attributes follow
    // it.
    if (buf.empty() || buf.back() != '\n') buf += '\n';
    return opts_.writer->Write(buf);
  }
  HandleState s{*this, buf, "", ""};
  if (json()) buf += '{';
  if (r.time) {
    s.AppendKey("time");
    s.AppendTime(*r.time);
  }
  s.AppendKey("level");
  s.AppendString(r.level.String());
  s.AppendKey("msg");
  s.AppendString(r.message);
  s.AppendNonBuiltIns(r);
  buf += '\n';
  return opts_.writer->Write(buf);
}

std::shared_ptr<const Handler> CommonHandler::WithAttrs(std::vector<Attr> attrs) const {
  bool all_empty_groups = true;
  for (const auto& a : attrs)
    if (!(a.value.kind() == Kind::Group && a.value.AsGroup().empty())) all_empty_groups = false;
  // Also taken for an empty list. Returning early keeps pending groups from being opened for
  // nothing.
  if (all_empty_groups) return std::make_shared<CommonHandler>(*this);

  auto h2 = std::make_shared<CommonHandler>(*this);
  // Writes straight into the copy's text, starting from the group path reached so far; this
  // handler stays unchanged.
  HandleState s{*h2, h2->preformatted_, "", group_prefix_};
  if (!h2->preformatted_.empty()) {
    s.sep = AttrSep();
    if (json() && h2->preformatted_.back() == '{') s.sep = "";
  }
  // Taken before the pending groups are opened, so a rollback removes them too and they stay
  // pending in the copy.
  const size_t pos = h2->preformatted_.size();
  s.OpenGroups();
  if (!s.AppendAttrs(attrs)) {
    h2->preformatted_.resize(pos);
  } else {
    // Later attributes start from this path, and the groups now inside the text are not opened
    // again.
    h2->group_prefix_ = s.prefix;
    h2->open_groups_ = h2->groups_.size();
  }
  return h2;
}

std::shared_ptr<const Handler> CommonHandler::WithGroup(std::string_view name) const {
  auto h2 = std::make_shared<CommonHandler>(*this);
  h2->groups_.emplace_back(name);
  return h2;
}

}  // namespace

std::shared_ptr<Writer> NewStreamWriter(std::ostream& out) {
  return std::make_shared<StreamWriter>(out);
}

std::shared_ptr<Writer> NewFdWriter(int fd, std::string name) {
  return std::make_shared<FdWriter>(fd, std::move(name));
}

std::shared_ptr<const Handler> NewTextHandler(HandlerOptions options) {
  return std::make_shared<CommonHandler>(Format::Text, std::move(options));
}

std::shared_ptr<const Handler> NewJSONHandler(HandlerOptions options) {
  return std::make_shared<CommonHandler>(Format::JSON, std::move(options));
}

// Differs from the text handler only in how Handle starts the line; attributes, quoting and group
// paths take the same route.
std::shared_ptr<const Handler> NewPlainHandler(HandlerOptions options) {
  return std::make_shared<CommonHandler>(Format::Plain, std::move(options));
}

}  // namespace platform::slog
