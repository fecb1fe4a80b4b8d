#pragma once
// Command-line options with the parsing rules, error texts and usage layout of the POSIX-style
// option library that Go command-line programs use: long options "--name", "--name=value",
// "--name value", shorthands "-n value", "-nvalue", "-n=value", bundled boolean shorthands
// "-abc", "--" ending the options, and options anywhere among the arguments.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::cli {

/// The typed storage behind one option.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  /// The current value in its text form ("true", "42", "[a,b]").
  virtual std::string String() const = 0;
  /// Parses and stores a value given on the command line; the error text is the parser's.
  virtual errors::Status Set(std::string_view text) = 0;
  /// The type name shown in usage lines ("string", "bool", "int32", "stringSlice").
  virtual std::string Type() const = 0;
};

struct Flag {
  std::string name;
  std::string shorthand;  // one character or empty
  std::string usage;
  std::shared_ptr<FlagValue> value;
  std::string def_value;       // default value as text
  bool changed = false;        // set on the command line
  std::string no_opt_def_val;  // value used when the option is given without one ("true" for bools)
  std::string deprecated;
  std::string shorthand_deprecated;
  bool hidden = false;
  std::map<std::string, std::vector<std::string>> annotations;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name = "") : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }

  // Definitions. Each binds the option to storage the caller owns (or the set owns when the
  // pointer is null) and returns the flag.
  Flag& BoolVarP(bool* p, std::string name, std::string shorthand, bool def, std::string usage);
  Flag& StringVarP(std::string* p, std::string name, std::string shorthand, std::string def,
                   std::string usage);
  /// A text option that names a file or folder: a StringVarP (its type name "string") whose
  /// value, when given, is never empty: "invalid argument \"\" for \"-o, --output\" flag: a path
  /// cannot be empty", where the file system would take the empty path for the working folder or
  /// report a failure that names no option. Its default may be empty (nothing given).
  Flag& PathVarP(std::string* p, std::string name, std::string shorthand, std::string def,
                 std::string usage);
  Flag& IntVarP(int* p, std::string name, std::string shorthand, int def, std::string usage);
  Flag& Int32VarP(int32_t* p, std::string name, std::string shorthand, int32_t def,
                  std::string usage);
  Flag& Int64VarP(int64_t* p, std::string name, std::string shorthand, int64_t def,
                  std::string usage);
  /// A Go duration ("1h30m", "10s"); its type name is "duration" and its text form Go's ("10m0s").
  Flag& DurationVarP(std::chrono::nanoseconds* p, std::string name, std::string shorthand,
                     std::chrono::nanoseconds def, std::string usage);
  Flag& StringSliceVarP(std::vector<std::string>* p, std::string name, std::string shorthand,
                        std::vector<std::string> def, std::string usage);
  Flag& StringArrayVarP(std::vector<std::string>* p, std::string name, std::string shorthand,
                        std::vector<std::string> def, std::string usage);
  /// Defines an option over any value; the default text is the value's current String().
  Flag& VarP(std::shared_ptr<FlagValue> value, std::string name, std::string shorthand,
             std::string usage);

  /// Adds an existing flag (shared with other sets). A name already present is an error.
  errors::Status AddFlag(std::shared_ptr<Flag> flag);
  /// Adds every flag of other whose name is not yet present.
  void AddFlagSet(const FlagSet& other);

  Flag* Lookup(std::string_view name) const;
  Flag* ShorthandLookup(std::string_view shorthand) const;
  std::shared_ptr<Flag> LookupShared(std::string_view name) const;

  /// Sets the named option as if given on the command line.
  errors::Status Set(std::string_view name, std::string_view value);

  errors::Result<bool> GetBool(std::string_view name) const;
  errors::Result<std::string> GetString(std::string_view name) const;
  errors::Result<int32_t> GetInt32(std::string_view name) const;
  errors::Result<int> GetInt(std::string_view name) const;
  errors::Result<std::chrono::nanoseconds> GetDuration(std::string_view name) const;
  errors::Result<std::vector<std::string>> GetStringSlice(std::string_view name) const;

  errors::Status MarkHidden(std::string_view name);
  errors::Status MarkDeprecated(std::string_view name, std::string message);
  errors::Status SetAnnotation(std::string_view name, std::string key, std::vector<std::string> v);

  /// Parses the arguments; the non-option arguments are then in Args().
  errors::Status Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  const std::vector<std::string>& Args() const { return args_; }
  /// The number of arguments before "--", or -1 when there was none.
  int ArgsLenAtDash() const { return args_len_at_dash_; }

  /// Every flag, sorted by name unless SortFlags is off (then in definition order).
  std::vector<std::shared_ptr<Flag>> All() const;
  bool HasFlags() const { return !order_.empty(); }
  bool HasAvailableFlags() const;

  /// The usage lines of the visible options, aligned, one per line.
  std::string FlagUsages() const;

  bool sort_flags = true;
  bool interspersed = true;
  /// Messages that parsing prints (deprecation notes) go here.
  std::function<void(const std::string&)> warn;

 private:
  Flag& Define(std::shared_ptr<FlagValue> value, std::string name, std::string shorthand,
               std::string usage);
  errors::Status SetFlag(Flag& flag, std::string_view value);
  errors::Result<size_t> ParseLong(std::string_view s, const std::vector<std::string>& args,
                                   size_t next);
  errors::Result<size_t> ParseShort(std::string_view s, const std::vector<std::string>& args,
                                    size_t next);

  std::string name_;
  std::vector<std::shared_ptr<Flag>> order_;
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> formal_;
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> shorthands_;
  std::vector<std::string> args_;
  int args_len_at_dash_ = -1;
  bool parsed_ = false;
};

/// Returned by Parse when "-h" or "--help" is given and no such option is defined.
extern const errors::Error ErrHelp;

/// The value name and usage text of a flag as usage lines show them: a name in back quotes inside
/// the usage text, else the type name ("" for bools, "strings" for string slices).
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

}  // namespace platform::cli
