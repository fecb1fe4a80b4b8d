#pragma once
// The parse tree of a template, shared by the parser and the executor.

#include <memory>
#include <string>
#include <vector>

#include "platform/gotemplate/template.h"

namespace platform::gotemplate::detail {

/// The error of a template nested deeper than its thread's stack holds when no fresh stack can
/// be had to go on on.
inline constexpr const char* kNoFreshStack = "nested too deep: no memory for a fresh stack";

struct PipeNode;

/// One operand of a command.
struct ArgNode {
  enum class Kind {
    kDot,        ///< "."
    kField,      ///< ".A.B" (fields on dot)
    kVariable,   ///< "$x.A" (fields on a variable)
    kFunction,   ///< an identifier naming a function
    kLiteral,    ///< a string, number, bool or nil
    kPipe,       ///< "(pipeline).A"
  };
  Kind kind = Kind::kDot;
  std::string name;                 ///< function or variable name ("$x")
  std::vector<std::string> fields;  ///< the chain of field names after the operand
  Json literal;
  std::shared_ptr<PipeNode> pipe;
};

struct CommandNode {
  std::vector<ArgNode> args;
};

struct PipeNode {
  int line = 0;
  bool is_assign = false;          ///< "=" rather than ":="
  std::vector<std::string> decl;  ///< declared or assigned variables
  std::vector<CommandNode> cmds;
};

struct Node;

struct ListNode {
  std::vector<Node> nodes;
};

struct Node {
  enum class Kind { kText, kAction, kIf, kRange, kWith, kBreak, kContinue };
  Kind kind = Kind::kText;
  int line = 0;
  std::string text;
  std::shared_ptr<PipeNode> pipe;
  std::shared_ptr<ListNode> list;
  std::shared_ptr<ListNode> else_list;
};

/// How Go names the type of a value decoded from JSON or YAML ("string", "int", "float64",
/// "[]interface {}", "map[string]interface {}", "<nil>").
std::string GoTypeName(const Json& v);

/// Parses text into a list of nodes; errors name the template and the line.
errors::Result<std::shared_ptr<ListNode>> ParseTree(const std::string& name, std::string_view text);

}  // namespace platform::gotemplate::detail
