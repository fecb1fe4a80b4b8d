#pragma once
// Rows of values under column keys, rendered once as an aligned table, a list table, JSON or YAML.
// The tables print a cell that holds a character a terminal would act on quoted; JSON and YAML
// escape such characters as their formats do.

#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace component {

/// "table", "listtable", "json" or "yaml"; anything else renders the table.
using OutputType = std::string;
inline const OutputType TableOutputType = "table";
inline const OutputType ListTableOutputType = "listtable";
inline const OutputType JSONOutputType = "json";
inline const OutputType YAMLOutputType = "yaml";

/// A cell value: any JSON-like value (text, number, flag, list, map).
using Value = nlohmann::ordered_json;

class OutputWriter {
 public:
  virtual ~OutputWriter() = default;
  /// Appends a row, values in column order. A row passed as an rvalue is taken over, not copied.
  virtual void AddRow(std::vector<Value> values) = 0;
  /// The keys whose column the table drops when it is empty in every row.
  virtual void MarkDynamicKeys(const std::vector<std::string>& keys) = 0;
  /// Writes all rows once in the writer's format; errors are written in place of the output.
  /// Rendering may spend the rows: call it once.
  virtual void Render() = 0;
  virtual void SetKeys(const std::vector<std::string>& keys) = 0;
};

class outputwriter;
using OutputWriterOption = void (*)(outputwriter&);

/// Turns every value into its default text form as the row is added.
void WithAutoStringify(outputwriter& w);

std::unique_ptr<OutputWriter> NewOutputWriterWithOptions(std::ostream& out, const std::string& format,
                                                         const std::vector<OutputWriterOption>& opts,
                                                         const std::vector<std::string>& keys);
inline std::unique_ptr<OutputWriter> NewOutputWriter(std::ostream& out, const std::string& format,
                                                     const std::vector<std::string>& keys) {
  return NewOutputWriterWithOptions(out, format, {}, keys);
}

/// A value's default text form, as Go prints it with %v.
std::string DefaultText(const Value& v);
/// The default text form as the table and the list table print it: quoted (double quotes and
/// escapes) when it holds a character that is not printable, else unchanged.
std::string TerminalText(const Value& v);

}  // namespace component
