/*
 * Keeps a set of command-line options and turns an argument list into stored values, left-over
 * arguments and usage text. A definition wraps the caller's variable in a typed value object, and
 * Define records the default text and registers the flag by name, by shorthand and in definition
 * order. Parse hands each dash argument to ParseLong or ParseShort, which pick the value text and
 * pass it to SetFlag, and that lets the value object convert and store it. Flags are shared
 * objects, so a flag added to two sets has one value and one state for both. Definitions have to
 * come before Parse, as an option not yet registered is reported as unknown.
 */
#include "platform/cli/flag.h"

#include <algorithm>
#include <fmt/format.h>

#include "platform/gocompat/duration.h"
#include "platform/gocompat/strconv.h"
#include "platform/slog/time.h"
#include "platform/stdio/stdio.h"

namespace platform::cli {

// ParseLong and ParseShort fail with this value itself, not a formatted text, so a caller of Parse
// can tell a help request from a real mistake.
const errors::Error ErrHelp = errors::New("pflag: help requested");

namespace {

using gocompat::Quote;

// Picks where a value lives: the caller's variable if there is one, else a fresh value-initialised
// object held by owned. The returned pointer is valid only as long as that variable or owned
// lives.
template <typename T>
T* Storage(T* p, std::shared_ptr<T>& owned) {
  if (p) return p;
  owned = std::make_shared<T>();
  return owned.get();
}

class BoolValue final : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(Storage(p, owned_)) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  errors::Status Set(std::string_view text) override {
    auto v = gocompat::ParseBool(text);
    // Returning before the assignment leaves the old value in place when the text does not parse.
    // The other value classes keep the same rule.
    if (!v) return errors::Fail(v.error());
    *p_ = *v;
    return {};
  }
  std::string Type() const override { return "bool"; }

 private:
  // Has to stay declared before p_. Members are initialised in declaration order, and Storage
  // fills owned_ while p_ is being initialised; with the order swapped, owned_ would be
  // constructed afterwards and lose the object p_ points to. The same holds in the classes below.
  std::shared_ptr<bool> owned_;
  bool* p_;
};

// A text; a path's is never given empty.
class StringValue final : public FlagValue {
 public:
  // The default is stored directly and not through Set, so a path option may start out empty
  // although Set refuses an empty text.
  StringValue(std::string* p, std::string def, bool path = false)
      : p_(Storage(p, owned_)), path_(path) {
    *p_ = std::move(def);
  }
  std::string String() const override { return *p_; }
  errors::Status Set(std::string_view text) override {
    if (path_ && text.empty()) return errors::Fail(errors::New("a path cannot be empty"));
    *p_ = std::string(text);
    return {};
  }
  // Path options report "string" too, so GetString and the usage layout treat them like other
  // texts.
  std::string Type() const override { return "string"; }

 private:
  std::shared_ptr<std::string> owned_;
  std::string* p_;
  bool path_;
};

// One template serves several integer options, so the type name is passed in. GetInt and GetInt32
// compare that name with their own, so a changed name here makes them fail with a type error.
template <typename T, int Bits>
class IntValue final : public FlagValue {
 public:
  IntValue(T* p, std::string type) : p_(Storage(p, owned_)), type_(std::move(type)) {}
  std::string String() const override { return std::to_string(*p_); }
  errors::Status Set(std::string_view text) override {
    auto v = gocompat::ParseInt(text, 0, Bits);
    if (!v) return errors::Fail(v.error());
    *p_ = static_cast<T>(*v);
    return {};
  }
  std::string Type() const override { return type_; }

 private:
  std::shared_ptr<T> owned_;
  T* p_;
  std::string type_;
};

class DurationValue final : public FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(Storage(p, owned_)) {}
  // GetDuration and DurationVarP feed this text back to ParseDuration, so the format must remain
  // one that the parser accepts.
  std::string String() const override { return slog::FormatDuration(*p_); }
  errors::Status Set(std::string_view text) override {
    auto v = gocompat::ParseDuration(text);
    if (!v) return errors::Fail(v.error());
    *p_ = *v;
    return {};
  }
  std::string Type() const override { return "duration"; }

 private:
  std::shared_ptr<std::chrono::nanoseconds> owned_;
  std::chrono::nanoseconds* p_;
};

// Reads one line of comma-separated values with the quoting rules of CSV files.
errors::Result<std::vector<std::string>> ReadCSV(std::string_view text) {
  std::vector<std::string> out;
  // Empty text means no fields, not one empty field, so giving a list option "" as its first value
  // clears its default.
  if (text.empty()) return out;
  std::string cur;
  size_t i = 0;
  bool quoted_field = false;
  while (true) {
    // A quote opens a quoted field only at the start of a field. For example, a,"b,c",d yields the
    // three fields a then b,c then d, because commas are plain characters until the closing quote.
    if (i < text.size() && text[i] == '"' && cur.empty() && !quoted_field) {
      quoted_field = true;
      ++i;
      while (true) {
        if (i >= text.size()) return errors::Fail(errors::New("extraneous or missing \" in quoted-field"));
        if (text[i] == '"') {
          // A doubled quote inside a quoted field stands for one quote character; a single one
          // closes the field.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            cur += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        cur += text[i++];
      }
      // After the closing quote only a comma or the end of the text may follow, so "a"b is
      // refused.
      if (i < text.size() && text[i] != ',')
        return errors::Fail(errors::New("extraneous or missing \" in quoted-field"));
    }
    // The end is tested after the quoted part and before text[i] is read, which keeps the index in
    // range. It also pushes the last field, even an empty one: a, gives a and an empty text.
    if (i >= text.size()) {
      out.push_back(cur);
      break;
    }
    if (text[i] == ',') {
      out.push_back(cur);
      cur.clear();
      quoted_field = false;
      ++i;
      continue;
    }
    if (text[i] == '"' && !quoted_field) return errors::Fail(errors::New("bare \" in non-quoted-field"));
    cur += text[i++];
  }
  return out;
}

// Backs both list options. With csv_ one argument may carry several elements; without it the whole
// argument is one element, commas and quotes included.
class SliceValue final : public FlagValue {
 public:
  SliceValue(std::vector<std::string>* p, bool csv, std::vector<std::string> def)
      : p_(Storage(p, owned_)), csv_(csv) {
    *p_ = std::move(def);
  }
  // Elements are joined without quoting, so {"a,b"} and {"a","b"} both print as [a,b]. The text
  // can't be parsed back reliably, which is why GetStringSlice reads Values() instead.
  std::string String() const override {
    std::string out = "[";
    for (size_t i = 0; i < p_->size(); ++i) {
      if (i) out += ',';
      out += (*p_)[i];
    }
    return out + "]";
  }
  errors::Status Set(std::string_view text) override {
    // New elements are gathered here first, so a CSV error leaves the stored list and changed_ as
    // they were.
    std::vector<std::string> vals;
    if (csv_) {
      auto r = ReadCSV(text);
      if (!r) return errors::Fail(r.error());
      vals = std::move(*r);
    } else {
      vals.emplace_back(text);
    }
    // The first value given replaces the default and later ones append. With default {x}, the
    // values "a,b" and then "c" leave {a,b,c}, not {x,a,b,c}.
    if (!changed_) {
      *p_ = std::move(vals);
      changed_ = true;
    } else {
      p_->insert(p_->end(), vals.begin(), vals.end());
    }
    return {};
  }
  std::string Type() const override { return csv_ ? "stringSlice" : "stringArray"; }
  const std::vector<std::string>& Values() const { return *p_; }

 private:
  std::shared_ptr<std::vector<std::string>> owned_;
  std::vector<std::string>* p_;
  bool csv_;
  // Belongs to the value and is not reset by Parse, so a second Parse goes on appending to the
  // list.
  bool changed_ = false;
};

// Tells FlagUsages whether to leave out the "(default ...)" note. The zero text depends on the
// type: a string default of "0" is shown, an int default of "0" is not. Types not listed are
// judged by the value's current text.
bool DefaultIsZero(const Flag& f) {
  std::string type = f.value->Type();
  if (type == "bool") return f.def_value == "false";
  if (type == "duration") return f.def_value == "0" || f.def_value == "0s";
  if (type == "int" || type == "int8" || type == "int16" || type == "int32" || type == "int64" ||
      type == "uint" || type == "uint8" || type == "uint16" || type == "uint32" ||
      type == "uint64" || type == "float32" || type == "float64" || type == "count")
    return f.def_value == "0";
  if (type == "string") return f.def_value.empty();
  if (type == "stringSlice" || type == "stringArray" || type == "intSlice") return f.def_value == "[]";
  std::string s = f.value->String();
  return s == "false" || s == "<nil>" || s.empty() || s == "0";
}

// Builds the option name for SetFlag's error text, such as "-o, --output". A deprecated shorthand
// is left out, so messages do not advertise it.
std::string FlagDisplayName(const Flag& f) {
  if (!f.shorthand.empty() && f.shorthand_deprecated.empty())
    return fmt::format("-{}, --{}", f.shorthand, f.name);
  return "--" + f.name;
}

// Go's %q of a single byte: the character literal of its value.
std::string QuoteChar(char c) { return gocompat::QuoteRune(static_cast<unsigned char>(c)); }

}  // namespace

// Common end of the definition methods. The value must already hold its default when it arrives
// here, because its text is recorded as the default.
Flag& FlagSet::Define(std::shared_ptr<FlagValue> value, std::string name, std::string shorthand,
                      std::string usage) {
  auto f = std::make_shared<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->usage = std::move(usage);
  // A snapshot: later Set calls change the value but not this text, so usage lines keep showing
  // the default after parsing.
  f->def_value = value->String();
  // Makes a bare "--name" mean true, and also keeps a bool from taking the next argument as its
  // value.
  if (value->Type() == "bool") f->no_opt_def_val = "true";
  // The move comes last because the lines above still call methods on value.
  f->value = std::move(value);
  auto st = AddFlag(f);
  if (!st) {
    // A definition clash is a programming error in the command tree, as in the option library.
    stdio::Print(stderr, st.error().Message() + "\n");
    std::abort();
  }
  // The reference stays valid after f goes out of scope, since AddFlag stored shared pointers to
  // the same flag in the set.
  return *f;
}

Flag& FlagSet::BoolVarP(bool* p, std::string name, std::string shorthand, bool def,
                        std::string usage) {
  // The default is written through Set before Define is called, so that Define records it. The
  // integer and duration definitions below follow the same order.
  auto v = std::make_shared<BoolValue>(p);
  (void)v->Set(def ? "true" : "false");
  return Define(v, std::move(name), std::move(shorthand), std::move(usage));
}

Flag& FlagSet::StringVarP(std::string* p, std::string name, std::string shorthand, std::string def,
                          std::string usage) {
  return Define(std::make_shared<StringValue>(p, std::move(def)), std::move(name),
                std::move(shorthand), std::move(usage));
}

Flag& FlagSet::PathVarP(std::string* p, std::string name, std::string shorthand, std::string def,
                        std::string usage) {
  return Define(std::make_shared<StringValue>(p, std::move(def), /*path=*/true), std::move(name),
                std::move(shorthand), std::move(usage));
}

Flag& FlagSet::IntVarP(int* p, std::string name, std::string shorthand, int def,
                       std::string usage) {
  auto v = std::make_shared<IntValue<int, 64>>(p, "int");
  (void)v->Set(std::to_string(def));
  return Define(v, std::move(name), std::move(shorthand), std::move(usage));
}

Flag& FlagSet::Int32VarP(int32_t* p, std::string name, std::string shorthand, int32_t def,
                         std::string usage) {
  auto v = std::make_shared<IntValue<int32_t, 32>>(p, "int32");
  (void)v->Set(std::to_string(def));
  return Define(v, std::move(name), std::move(shorthand), std::move(usage));
}

Flag& FlagSet::DurationVarP(std::chrono::nanoseconds* p, std::string name, std::string shorthand,
                            std::chrono::nanoseconds def, std::string usage) {
  // The default makes a round trip through text: it is formatted, then parsed again by Set.
  auto v = std::make_shared<DurationValue>(p);
  (void)v->Set(slog::FormatDuration(def));
  return Define(v, std::move(name), std::move(shorthand), std::move(usage));
}

Flag& FlagSet::Int64VarP(int64_t* p, std::string name, std::string shorthand, int64_t def,
                         std::string usage) {
  auto v = std::make_shared<IntValue<int64_t, 64>>(p, "int64");
  (void)v->Set(std::to_string(def));
  return Define(v, std::move(name), std::move(shorthand), std::move(usage));
}

Flag& FlagSet::StringSliceVarP(std::vector<std::string>* p, std::string name,
                               std::string shorthand, std::vector<std::string> def,
                               std::string usage) {
  auto v = std::make_shared<SliceValue>(p, true, std::move(def));
  return Define(v, std::move(name), std::move(shorthand), std::move(usage));
}

Flag& FlagSet::StringArrayVarP(std::vector<std::string>* p, std::string name,
                               std::string shorthand, std::vector<std::string> def,
                               std::string usage) {
  auto v = std::make_shared<SliceValue>(p, false, std::move(def));
  return Define(v, std::move(name), std::move(shorthand), std::move(usage));
}

Flag& FlagSet::VarP(std::shared_ptr<FlagValue> value, std::string name, std::string shorthand,
                    std::string usage) {
  return Define(std::move(value), std::move(name), std::move(shorthand), std::move(usage));
}

// All checks run before the first insertion, so a refused flag leaves the set as it was. The name
// is checked first, then the length of the shorthand, then whether the shorthand is taken.
errors::Status FlagSet::AddFlag(std::shared_ptr<Flag> flag) {
  if (formal_.contains(flag->name))
    return errors::Fail(errors::New(fmt::format("{} flag redefined: {}", name_, flag->name)));
  if (!flag->shorthand.empty()) {
    if (flag->shorthand.size() > 1)
      return errors::Fail(errors::New(fmt::format(
          "{} shorthand is more than one ASCII character", Quote(flag->shorthand))));
    if (auto it = shorthands_.find(flag->shorthand); it != shorthands_.end())
      return errors::Fail(errors::New(
          fmt::format("unable to redefine {} shorthand in {} flagset: it's already used for {} flag",
                      QuoteChar(flag->shorthand[0]), Quote(name_), Quote(it->second->name))));
    shorthands_[flag->shorthand] = flag;
  }
  formal_[flag->name] = flag;
  // The move must be the last use of flag; the maps above hold their own copies of the pointer.
  order_.push_back(std::move(flag));
  return {};
}

// Copies pointers, not flags: setting a shared flag through one set changes it in the other too.
// When both sets have the name, the flag already here stays.
void FlagSet::AddFlagSet(const FlagSet& other) {
  for (const auto& f : other.order_)
    if (!formal_.contains(f->name)) (void)AddFlag(f);
}

// Takes the long name without dashes and returns null when it is unknown. The pointer does not
// keep the flag alive; LookupShared is for callers that need it to outlive the set.
Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : it->second.get();
}

std::shared_ptr<Flag> FlagSet::LookupShared(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : it->second;
}

Flag* FlagSet::ShorthandLookup(std::string_view shorthand) const {
  auto it = shorthands_.find(shorthand);
  return it == shorthands_.end() ? nullptr : it->second.get();
}

// Single path by which parsed and programmatic values reach a flag. A failed conversion returns
// early, so the flag is not marked changed and no deprecation note is sent.
errors::Status FlagSet::SetFlag(Flag& flag, std::string_view value) {
  auto st = flag.value->Set(value);
  if (!st)
    return errors::Fail(errors::New(fmt::format("invalid argument {} for {} flag: {}", Quote(value),
                                                Quote(FlagDisplayName(flag)), st.error().Message())));
  flag.changed = true;
  // An empty std::function throws when called, so warn is tested first; without a handler the note
  // is dropped.
  if (!flag.deprecated.empty() && warn)
    warn(fmt::format("Flag --{} has been deprecated, {}\n", flag.name, flag.deprecated));
  return {};
}

// Finds the flag by long name only and shares SetFlag with Parse, so it also marks the flag
// changed and may send a deprecation note.
errors::Status FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* f = Lookup(name);
  if (!f) return errors::Fail(errors::New(fmt::format("no such flag -{}", name)));
  return SetFlag(*f, value);
}

namespace {
// Shared front of the getters: finds the flag, compares its type name exactly, and only then runs
// conv. Asking for an int from an "int32" flag is therefore an error, not a conversion.
template <typename T>
errors::Result<T> GetTyped(const FlagSet& fs, std::string_view name, std::string_view type,
                           const std::function<errors::Result<T>(const Flag&)>& conv) {
  Flag* f = fs.Lookup(name);
  if (!f) return errors::Fail(errors::New(fmt::format("flag accessed but not defined: {}", name)));
  if (f->value->Type() != type)
    return errors::Fail(errors::New(fmt::format("trying to get {} value of flag of type {}", type,
                                                f->value->Type())));
  return conv(*f);
}
}  // namespace

errors::Result<bool> FlagSet::GetBool(std::string_view name) const {
  // The value is read back from its text rather than from the variable, so it also works for a
  // VarP value whose type name is "bool".
  return GetTyped<bool>(*this, name, "bool", [](const Flag& f) { return gocompat::ParseBool(f.value->String()); });
}

errors::Result<std::string> FlagSet::GetString(std::string_view name) const {
  return GetTyped<std::string>(*this, name, "string",
                               [](const Flag& f) -> errors::Result<std::string> { return f.value->String(); });
}

errors::Result<int32_t> FlagSet::GetInt32(std::string_view name) const {
  return GetTyped<int32_t>(*this, name, "int32", [](const Flag& f) -> errors::Result<int32_t> {
    auto v = gocompat::ParseInt(f.value->String(), 0, 32);
    if (!v) return errors::Fail(v.error());
    return static_cast<int32_t>(*v);
  });
}

errors::Result<int> FlagSet::GetInt(std::string_view name) const {
  return GetTyped<int>(*this, name, "int", [](const Flag& f) -> errors::Result<int> {
    auto v = gocompat::ParseInt(f.value->String(), 0, 64);
    if (!v) return errors::Fail(v.error());
    return static_cast<int>(*v);
  });
}

errors::Result<std::chrono::nanoseconds> FlagSet::GetDuration(std::string_view name) const {
  return GetTyped<std::chrono::nanoseconds>(*this, name, "duration", [](const Flag& f) {
    return gocompat::ParseDuration(f.value->String());
  });
}

errors::Result<std::vector<std::string>> FlagSet::GetStringSlice(std::string_view name) const {
  return GetTyped<std::vector<std::string>>(
      *this, name, "stringSlice", [](const Flag& f) -> errors::Result<std::vector<std::string>> {
        // Relies on a flag of type "stringSlice" being backed by SliceValue. A different class
        // reporting that name through VarP would make this cast throw std::bad_cast.
        return dynamic_cast<const SliceValue&>(*f.value).Values();
      });
}

errors::Status FlagSet::MarkHidden(std::string_view name) {
  Flag* f = Lookup(name);
  if (!f) return errors::Fail(errors::New(fmt::format("flag {} does not exist", Quote(name))));
  f->hidden = true;
  return {};
}

errors::Status FlagSet::MarkDeprecated(std::string_view name, std::string message) {
  Flag* f = Lookup(name);
  if (!f) return errors::Fail(errors::New(fmt::format("flag {} does not exist", Quote(name))));
  // An empty message is refused because SetFlag and FlagUsages take an empty deprecated text to
  // mean that the flag is not deprecated.
  if (message.empty())
    return errors::Fail(errors::New(fmt::format("deprecated message for flag {} must be set", Quote(name))));
  f->deprecated = std::move(message);
  // A deprecated flag still parses but disappears from the usage lines, unless hidden is cleared
  // again.
  f->hidden = true;
  return {};
}

errors::Status FlagSet::SetAnnotation(std::string_view name, std::string key,
                                      std::vector<std::string> v) {
  Flag* f = Lookup(name);
  if (!f) return errors::Fail(errors::New(fmt::format("no such flag -{}", name)));
  // Replaces the values already stored under this key; it does not add to them.
  f->annotations[std::move(key)] = std::move(v);
  return {};
}

// Handles one argument that starts with "--" and has at least one more character, as Parse
// ensures. next is the index of the first unread argument; the result is the index where Parse
// goes on, one further if a separate value was taken.
errors::Result<size_t> FlagSet::ParseLong(std::string_view s, const std::vector<std::string>& args,
                                          size_t next) {
  std::string_view name = s.substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=')
    return errors::Fail(errors::New(fmt::format("bad flag syntax: {}", gocompat::QuoteIfUnprintable(s))));
  // Optional, so that "--name=" (an empty value was given) differs from "--name" (no value was
  // given).
  std::optional<std::string_view> inline_value;
  // Only the first '=' splits, so "--set=a=b" gives the name set and the value a=b.
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    inline_value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  Flag* flag = Lookup(name);
  if (!flag) {
    // Reached only when the set defines no "help" flag; a defined one is handled like other flags.
    if (name == "help") return errors::Fail(ErrHelp);
    return errors::Fail(errors::New(fmt::format("unknown flag: {}", gocompat::QuoteIfUnprintable("--" + std::string(name)))));
  }
  std::string value;
  // The order matters: an inline value wins, then the value for a bare option, and only then the
  // next argument. So "--verbose false" on a bool sets true and leaves "false" as an ordinary
  // argument, while "--verbose=false" turns it off.
  if (inline_value) {
    value = std::string(*inline_value);
  } else if (!flag->no_opt_def_val.empty()) {
    value = flag->no_opt_def_val;
  } else if (next < args.size()) {
    // The next argument is taken whatever it looks like, so "--count -5" gives -5 and does not
    // treat "-5" as an option.
    value = args[next++];
  } else {
    return errors::Fail(errors::New(fmt::format("flag needs an argument: {}", gocompat::QuoteIfUnprintable(s))));
  }
  auto st = SetFlag(*flag, value);
  if (!st) return errors::Fail(st.error());
  return next;
}

// Handles one argument such as "-abn5", letter by letter. If a and b are bools and n takes a
// value, a and b become true, then n gets "5" and the run ends. Letters are applied as they are
// read, so an unknown one later in the run does not undo the earlier ones.
errors::Result<size_t> FlagSet::ParseShort(std::string_view s, const std::vector<std::string>& args,
                                           size_t next) {
  std::string_view shorthands = s.substr(1);
  // Each letter may be a boolean shorthand; the first one that takes a value ends the run.
  size_t consumed_next = next;
  while (!shorthands.empty()) {
    char c = shorthands[0];
    std::string_view rest = shorthands.substr(1);
    Flag* flag = ShorthandLookup(std::string_view(&c, 1));
    if (!flag) {
      if (c == 'h') return errors::Fail(ErrHelp);
      return errors::Fail(errors::New(
          fmt::format("unknown shorthand flag: {} in {}", QuoteChar(c),
                      gocompat::QuoteIfUnprintable("-" + std::string(shorthands)))));
    }
    std::string value;
    // Needs at least one character after '=': "-n=5" gives 5.
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = std::string(shorthands.substr(2));
      // An empty rest ends the loop; otherwise the characters of the value would be read as
      // further shorthands.
      rest = {};
    } else if (!flag->no_opt_def_val.empty()) {
      value = flag->no_opt_def_val;
    } else if (shorthands.size() > 1) {
      value = std::string(shorthands.substr(1));
      rest = {};
    } else if (next < args.size()) {
      // Reached only for the last letter of the run, so rest is already empty and at most one
      // following argument is used.
      value = args[next];
      consumed_next = next + 1;
    } else {
      return errors::Fail(errors::New(
          fmt::format("flag needs an argument: {} in {}", QuoteChar(c),
                      gocompat::QuoteIfUnprintable("-" + std::string(shorthands)))));
    }
    // Unlike the note for a deprecated flag, this one is sent before the value is converted, so it
    // appears even if the value is then refused.
    if (!flag->shorthand_deprecated.empty() && warn)
      warn(fmt::format("Flag shorthand -{} has been deprecated, {}\n", flag->shorthand,
                       flag->shorthand_deprecated));
    auto st = SetFlag(*flag, value);
    if (!st) return errors::Fail(st.error());
    shorthands = rest;
  }
  return consumed_next;
}

// Walks the arguments once and stops at the first error, with the options before it already
// applied.
errors::Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  // Only the results of an earlier call are cleared. Flag values and their changed marks carry
  // over.
  args_.clear();
  args_len_at_dash_ = -1;
  size_t i = 0;
  while (i < args.size()) {
    // i already points past s here, which is the index ParseLong and ParseShort expect as next.
    const std::string& s = args[i++];
    // An empty argument and a lone "-" count as ordinary arguments, not options.
    if (s.size() < 2 || s[0] != '-') {
      // With interspersed off, the first ordinary argument ends option parsing, and the rest is
      // copied as it stands, including any "--".
      if (!interspersed) {
        args_.push_back(s);
        args_.insert(args_.end(), args.begin() + static_cast<long>(i), args.end());
        return {};
      }
      args_.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        // Recorded before the rest is appended. For a -- b it is 1 while Args() becomes {a, b};
        // the "--" itself is not kept.
        args_len_at_dash_ = static_cast<int>(args_.size());
        args_.insert(args_.end(), args.begin() + static_cast<long>(i), args.end());
        break;
      }
      auto r = ParseLong(s, args, i);
      if (!r) return errors::Fail(r.error());
      i = *r;
    } else {
      auto r = ParseShort(s, args, i);
      if (!r) return errors::Fail(r.error());
      i = *r;
    }
  }
  return {};
}

std::vector<std::shared_ptr<Flag>> FlagSet::All() const {
  // Sorting works on a copy of the pointers, so the definition order in order_ is preserved.
  std::vector<std::shared_ptr<Flag>> out = order_;
  if (sort_flags)
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
  return out;
}

bool FlagSet::HasAvailableFlags() const {
  return std::any_of(order_.begin(), order_.end(), [](const auto& f) { return !f->hidden; });
}

// With the usage "write to `file` now" the name is file and the text becomes "write to file now".
// A single unpaired back quote stays in the text and the type name is used.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  std::string usage = flag.usage;
  auto i = usage.find('`');
  if (i != std::string::npos) {
    auto j = usage.find('`', i + 1);
    if (j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
    }
  }
  std::string name = flag.value->Type();
  if (name == "bool") name = "";
  else if (name == "float64") name = "float";
  else if (name == "int64") name = "int";
  else if (name == "uint64") name = "uint";
  else if (name == "stringSlice") name = "strings";
  else if (name == "intSlice") name = "ints";
  else if (name == "uintSlice") name = "uints";
  else if (name == "boolSlice") name = "bools";
  return {name, usage};
}

// Works in two passes, because the column where the descriptions start depends on the longest
// option part, known only after all visible flags have been laid out.
std::string FlagSet::FlagUsages() const {
  struct Line {
    std::string head, tail;
  };
  std::vector<Line> lines;
  size_t maxlen = 0;
  for (const auto& f : All()) {
    if (f->hidden) continue;
    std::string line;
    // Both forms put the "--" after six characters, so long names line up with or without a
    // shorthand.
    if (!f->shorthand.empty() && f->shorthand_deprecated.empty())
      line = fmt::format("  -{}, --{}", f->shorthand, f->name);
    else
      line = fmt::format("      --{}", f->name);
    auto [varname, usage] = UnquoteUsage(*f);
    if (!varname.empty()) line += " " + varname;
    // Shows what a bare option stands for, such as [=5]. The usual values, "true" for a bool and
    // "+1" for a count, are left out.
    if (!f->no_opt_def_val.empty()) {
      std::string type = f->value->Type();
      if (type == "string") line += fmt::format("[=\"{}\"]", f->no_opt_def_val);
      else if (type == "bool") {
        if (f->no_opt_def_val != "true") line += fmt::format("[={}]", f->no_opt_def_val);
      } else if (type == "count") {
        if (f->no_opt_def_val != "+1") line += fmt::format("[={}]", f->no_opt_def_val);
      } else {
        line += fmt::format("[={}]", f->no_opt_def_val);
      }
    }
    // One more than the longest head, so the padding count below cannot go negative.
    maxlen = std::max(maxlen, line.size() + 1);
    std::string tail = usage;
    if (!DefaultIsZero(*f)) {
      if (f->value->Type() == "string") tail += fmt::format(" (default {})", Quote(f->def_value));
      else tail += fmt::format(" (default {})", f->def_value);
    }
    if (!f->deprecated.empty()) tail += fmt::format(" (DEPRECATED: {})", f->deprecated);
    lines.push_back({std::move(line), std::move(tail)});
  }
  std::string out;
  for (const auto& l : lines) {
    // Equals the column where descriptions start, so text after a line break in a usage lines up.
    // With a longest head of 10, maxlen is 11 and the column is 13; a head of 6 gets 1 + 5 + 1
    // spaces and also reaches 13.
    std::string indent(maxlen + 2, ' ');
    std::string tail;
    for (char c : l.tail) {
      tail += c;
      if (c == '\n') tail += indent;
    }
    out += l.head + " " + std::string(maxlen - l.head.size(), ' ') + " " + tail + "\n";
  }
  return out;
}

}  // namespace platform::cli
