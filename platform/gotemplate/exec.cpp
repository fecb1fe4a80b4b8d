/*
 * Runs a parsed template against JSON data and returns the text it prints. Walk runs the nodes of
 * a list and recurses into blocks, EvalPipe passes values from command to command, and
 * EvalCommand, EvalArg and Call turn a command into a value. One Exec holds the state of a run:
 * the output, the step count, the current line for error messages and a stack of variables that
 * blocks cut back when they end. Errors travel up as results and end the run without partial
 * output. The data and the parsed tree must outlive the run, as values point into them.
 */
#include <fmt/format.h>

#include <algorithm>

#include "platform/gocompat/strconv.h"
#include "platform/gotemplate/parse.h"
#include "platform/gotemplate/template.h"
#include "platform/stack/stack.h"

namespace platform::gotemplate {

namespace {

using detail::ArgNode;
using detail::CommandNode;
using detail::kNoFreshStack;
using detail::ListNode;
using detail::Node;
using detail::PipeNode;

// Stands in for a missing value so that Get can return a reference; being at namespace scope, it
// outlives the values that refer to it.
const Json kNull;

/// A value during execution: a reference into the data or the template, a value of its own, or
/// missing (no such key).
class Value {
 public:
  Value() = default;
  // Keeps nothing alive, so the Json must outlive the value. Elements are pointed at inside lists
  // and objects, which Own is never given in this code: it gets numbers, booleans and strings.
  static Value Ref(const Json* p) {
    Value v;
    v.ref_ = p;
    return v;
  }
  static Value Own(Json j) {
    Value v;
    v.own_ = std::make_shared<const Json>(std::move(j));
    // ref_ points at the shared heap object, not into this Value, so copies stay valid and share
    // one Json.
    v.ref_ = v.own_.get();
    return v;
  }
  bool Missing() const { return ref_ == nullptr || ref_->is_null(); }
  const Json& Get() const { return ref_ ? *ref_ : kNull; }

 private:
  const Json* ref_ = nullptr;
  std::shared_ptr<const Json> own_;
};

bool Truth(const Value& v) {
  // Zero, an empty string, an empty list or object and null are false; the string "0" and a list
  // holding just 0 are true.
  const Json& j = v.Get();
  switch (j.type()) {
    case Json::value_t::boolean: return j.get<bool>();
    case Json::value_t::number_integer: return j.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return j.get<uint64_t>() != 0;
    case Json::value_t::number_float: return j.get<double>() != 0;
    case Json::value_t::string: return !j.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !j.empty();
    default: return false;
  }
}

/// The zero value of the kind of v (what a missing operand compares as).
Json ZeroLike(const Json& v) {
  // Lists and objects have no zero value here and give null, so Compare then finds two unlike
  // types and fails.
  switch (v.type()) {
    case Json::value_t::string: return "";
    case Json::value_t::boolean: return false;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return 0;
    case Json::value_t::number_float: return 0.0;
    default: return nullptr;
  }
}

// Tells the caller of Walk how a list ended. A break or continue in a loop body passes up through
// if and with blocks until the enclosing Range acts on it.
enum class Flow { kNormal, kBreak, kContinue };

// Serves one run: steps_ and out_ are not set back. vars_ works as a stack of scopes: a block
// notes its size as a mark, and resizing to the mark drops what was declared inside. Lookups go
// from the back, so an inner variable hides an outer one of the same name.
class Exec {
 public:
  Exec(const std::string& name, const Json& data) : name_(name) { vars_.push_back({"$", Value::Ref(&data)}); }

  // Blocks and parenthesised pipelines nest through Walk and EvalPipe: a template nested deeper
  // than this thread's stack holds runs on on fresh stacks.
  errors::Result<Flow> Walk(const ListNode& list, const Value& dot) {
    if (stack::Short()) [[unlikely]]
      return stack::OnFreshStack([&] { return Walk(list, dot); }, [&] { return errors::Fail(Err(kNoFreshStack)); });
    // Counted after the stack check, so a walk that restarts on a fresh stack is counted once.
    if (auto ok = Counted(); !ok) return errors::Fail(ok.error());
    for (const Node& n : list.nodes) {
      line_ = n.line;
      if (auto ok = Counted(); !ok) return errors::Fail(ok.error());
      switch (n.kind) {
        case Node::Kind::kText:
          out_ += n.text;
          if (auto ok = Bounded(); !ok) return errors::Fail(ok.error());
          break;
        case Node::Kind::kAction: {
          auto v = EvalPipe(*n.pipe, dot);
          if (!v) return errors::Fail(v.error());
          // A pipeline that declares or assigns prints nothing, though EvalPipe still returns its
          // value.
          if (n.pipe->decl.empty()) Print(*v);
          if (auto ok = Bounded(); !ok) return errors::Fail(ok.error());
          break;
        }
        case Node::Kind::kIf:
        case Node::Kind::kWith: {
          // Taken before the pipeline runs, so a variable declared in the condition is seen by
          // both branches and is dropped with them.
          size_t mark = vars_.size();
          auto v = EvalPipe(*n.pipe, dot);
          if (!v) return errors::Fail(v.error());
          errors::Result<Flow> r = Flow::kNormal;
          if (Truth(*v))
            r = Walk(*n.list, n.kind == Node::Kind::kWith ? *v : dot);
          else if (n.else_list)
            r = Walk(*n.else_list, dot);
          vars_.resize(mark);
          if (!r || *r != Flow::kNormal) return r;
          break;
        }
        case Node::Kind::kRange: {
          auto r = Range(n, dot);
          if (!r) return errors::Fail(r.error());
          break;
        }
        case Node::Kind::kBreak: return Flow::kBreak;
        case Node::Kind::kContinue: return Flow::kContinue;
      }
    }
    return Flow::kNormal;
  }

  std::string& Out() { return out_; }
  errors::Error Err(std::string_view msg) const {
    // The name is often a file's: a line end or a control character in it never reaches the text raw.
    return errors::New(fmt::format("template: {}:{}: executing {}: {}", gocompat::QuoteIfUnprintable(name_),
                                   line_, gocompat::InQuotes(name_, '"'), msg));
  }

 private:
  // Nested ranges multiply: a few short lists can ask for more output than memory holds.
  errors::Status Bounded() const {
    if (out_.size() <= kMaxOutput) return {};
    return errors::Fail(Err(fmt::format("output larger than {} bytes", kMaxOutput)));
  }

  // Nested ranges whose bodies print little or nothing are not held back by the output bound:
  // each list walked and each node run is a step, and a run takes at most kMaxSteps.
  errors::Status Counted() {
    // For example, a range over 3 elements whose body has 2 text nodes takes 1 step for the range
    // node and 3 * (1 + 2) for the passes, 10 in all.
    if (++steps_ <= kMaxSteps) return {};
    return errors::Fail(Err(fmt::format("more than {} steps", kMaxSteps)));
  }

  // Strings go out as they are, without FormatValue; a missing value or null prints nothing.
  void Print(const Value& v) {
    const Json& j = v.Get();
    if (j.is_string())
      out_ += j.get_ref<const std::string&>();
    else if (!j.is_null())
      out_ += FormatValue(j);
  }

  errors::Status Range(const Node& n, const Value& dot) {
    size_t mark = vars_.size();
    // The pipeline is copied without its variables, since EvalPipe would bind them to the whole
    // list, while bind has to set them anew for each element. The copy must last as long as v,
    // which may point at a literal in it.
    PipeNode bare = *n.pipe;
    bare.decl.clear();
    bare.is_assign = false;
    auto v = EvalPipe(bare, dot);
    if (!v) return errors::Fail(v.error());
    const Json& j = v->Get();
    // "range $x = ..." sets variables declared outside the loop, which keep the last values.
    auto bind = [&](const std::string& var, const Value& val) {
      if (!n.pipe->is_assign) {
        vars_.push_back({var, val});
        return;
      }
      for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
        if (it->first == var) {
          it->second = val;
          return;
        }
      }
    };
    auto body = [&](Value key, Value elem) -> errors::Result<Flow> {
      size_t inner = vars_.size();
      // One variable receives the element; with two the first receives the index or key: $i, $v
      // over ["a","b"] gets 0 and "a", then 1 and "b".
      if (n.pipe->decl.size() == 1) {
        bind(n.pipe->decl[0], elem);
      } else if (n.pipe->decl.size() == 2) {
        bind(n.pipe->decl[0], key);
        bind(n.pipe->decl[1], elem);
      }
      auto r = Walk(*n.list, elem);
      // Drops the loop variables and whatever the body declared, so the next pass starts from the
      // same stack; variables assigned with = lie below and keep their values.
      vars_.resize(inner);
      return r;
    };
    bool any = false;
    if (j.is_array()) {
      for (size_t i = 0; i < j.size(); ++i) {
        any = true;
        auto r = body(Value::Own(static_cast<int64_t>(i)), Value::Ref(&j[i]));
        if (!r) return errors::Fail(r.error());
        if (*r == Flow::kBreak) break;
      }
    } else if (j.is_object()) {
      // Pointers are sorted by key instead of copying the members, which fixes the order to that
      // of the key bytes: "B" before "a" before "b".
      std::vector<std::pair<const std::string*, const Json*>> items;
      for (auto it = j.begin(); it != j.end(); ++it) items.emplace_back(&it.key(), &it.value());
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      for (const auto& [k, e] : items) {
        any = true;
        auto r = body(Value::Own(*k), Value::Ref(e));
        if (!r) return errors::Fail(r.error());
        if (*r == Flow::kBreak) break;
      }
    } else if (!j.is_null()) {
      line_ = n.line;
      return errors::Fail(Err(fmt::format("range can't iterate over {}", FormatValue(j))));
    }
    // An empty list, an empty object and null all end up here without a pass; the else list sees
    // the outer dot.
    if (!any && n.else_list) {
      auto r = Walk(*n.else_list, dot);
      if (!r) return errors::Fail(r.error());
    }
    vars_.resize(mark);
    return {};
  }

  errors::Result<Value> EvalPipe(const PipeNode& pipe, const Value& dot) {
    if (stack::Short()) [[unlikely]]
      return stack::OnFreshStack([&] { return EvalPipe(pipe, dot); }, [&] { return errors::Fail(Err(kNoFreshStack)); });
    Value val;
    for (size_t i = 0; i < pipe.cmds.size(); ++i) {
      // The result so far becomes the last argument of the next command: .x | printf "%s=%s" "k"
      // calls printf with the format, "k" and the value of .x.
      auto v = EvalCommand(pipe.cmds[i], dot, i > 0 ? &val : nullptr);
      if (!v) return errors::Fail(v.error());
      val = std::move(*v);
    }
    if (pipe.is_assign) {
      // Changes the innermost variable of that name in place, so the new value outlives the
      // current block if the variable was declared outside it.
      for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
        if (it->first == pipe.decl[0]) {
          it->second = val;
          return val;
        }
      }
      return errors::Fail(Err(fmt::format("undefined variable: {}", pipe.decl[0])));
    }
    // No mark is taken here: the variables live until the caller or an enclosing block cuts the
    // stack.
    for (const auto& d : pipe.decl) vars_.push_back({d, val});
    return val;
  }

  errors::Result<Value> EvalCommand(const CommandNode& cmd, const Value& dot, const Value* final) {
    const ArgNode& first = cmd.args[0];
    if (first.kind == ArgNode::Kind::kFunction) return Call(first.name, cmd.args, dot, final);
    // A piped value counts as an argument too, so .a | .b fails here.
    if (cmd.args.size() > 1 || final) return errors::Fail(Err(fmt::format("can't give argument to non-function {}", Describe(first))));
    return EvalArg(first, dot);
  }

  static std::string Describe(const ArgNode& a) {
    std::string s;
    switch (a.kind) {
      case ArgNode::Kind::kDot: return ".";
      case ArgNode::Kind::kVariable: s = a.name; break;
      case ArgNode::Kind::kLiteral: return FormatValue(a.literal);
      case ArgNode::Kind::kPipe: s = "(...)"; break;
      default: break;
    }
    for (const auto& f : a.fields) s += "." + f;
    return s;
  }

  errors::Result<Value> EvalArg(const ArgNode& a, const Value& dot) {
    Value base;
    switch (a.kind) {
      case ArgNode::Kind::kDot: return dot;
      case ArgNode::Kind::kField: base = dot; break;
      case ArgNode::Kind::kVariable: {
        bool found = false;
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == a.name) {
            base = it->second;
            found = true;
            break;
          }
        }
        if (!found) return errors::Fail(Err(fmt::format("undefined variable: {}", a.name)));
        break;
      }
      case ArgNode::Kind::kLiteral: return Value::Ref(&a.literal);
      case ArgNode::Kind::kPipe: {
        size_t mark = vars_.size();
        auto v = EvalPipe(*a.pipe, dot);
        vars_.resize(mark);
        if (!v) return errors::Fail(v.error());
        base = *v;
        break;
      }
      case ArgNode::Kind::kFunction: return Call(a.name, {a}, dot, nullptr);
    }
    for (const auto& f : a.fields) {
      const Json& j = base.Get();
      // Null stops the chain with a missing value, so .a.b.c on {"a":null} prints nothing, while
      // on {"a":1} the field b is an error.
      if (j.is_null()) return Value();
      if (!j.is_object()) return errors::Fail(Err(fmt::format("can't evaluate field {} in type {}", f, detail::GoTypeName(j))));
      auto it = j.find(f);
      base = it == j.end() ? Value() : Value::Ref(&*it);
    }
    return base;
  }

  // Entry 0 is the function's name; a piped value goes last, so the count handed to Arity includes
  // it.
  errors::Result<std::vector<Value>> EvalArgs(const std::vector<ArgNode>& args, const Value& dot, const Value* final) {
    std::vector<Value> out;
    for (size_t i = 1; i < args.size(); ++i) {
      auto v = EvalArg(args[i], dot);
      if (!v) return errors::Fail(v.error());
      out.push_back(std::move(*v));
    }
    if (final) out.push_back(*final);
    return out;
  }

  errors::Status Arity(const std::string& name, size_t got, size_t want) const {
    if (got == want) return {};
    return errors::Fail(Err(fmt::format("wrong number of args for {}: want {} got {}", name, want, got)));
  }

  errors::Result<std::string> Text(const std::string& fn, const Value& v) const {
    // Null counts as the empty string; other kinds are refused, not formatted.
    const Json& j = v.Get();
    if (j.is_null()) return std::string();
    if (!j.is_string()) return errors::Fail(Err(fmt::format("error calling {}: wrong type for value; expected string; got {}", fn, detail::GoTypeName(j))));
    return j.get<std::string>();
  }

  errors::Result<Value> Call(const std::string& name, const std::vector<ArgNode>& args, const Value& dot, const Value* final) {
    size_t count = args.size() - 1 + (final ? 1 : 0);
    // Handled before EvalArgs so that arguments after the deciding one are not evaluated and
    // cannot fail.
    if (name == "and" || name == "or") {
      if (count < 1) return errors::Fail(Err(fmt::format("wrong number of args for {}: want at least 1 got 0", name)));
      Value v;
      for (size_t i = 1; i <= count; ++i) {
        if (i < args.size()) {
          auto r = EvalArg(args[i], dot);
          if (!r) return errors::Fail(r.error());
          v = *r;
        } else {
          v = *final;
        }
        // "or" stops at the first true value, "and" at the first false one, and the value itself
        // is returned: or "" "x" gives "x", and 1 0 5 gives 0.
        if (Truth(v) == (name == "or")) return v;
      }
      return v;
    }
    auto vals = EvalArgs(args, dot, final);
    if (!vals) return errors::Fail(vals.error());
    auto& a = *vals;
    if (name == "not") {
      if (auto ok = Arity(name, a.size(), 1); !ok) return errors::Fail(ok.error());
      return Value::Own(!Truth(a[0]));
    }
    if (name == "len") {
      if (auto ok = Arity(name, a.size(), 1); !ok) return errors::Fail(ok.error());
      const Json& j = a[0].Get();
      if (j.is_null()) return Value::Own(0);
      // Bytes, not characters: "é" has length 2.
      if (j.is_string()) return Value::Own(static_cast<int64_t>(j.get_ref<const std::string&>().size()));
      if (j.is_array() || j.is_object()) return Value::Own(static_cast<int64_t>(j.size()));
      return errors::Fail(Err(fmt::format("error calling len: len of type {}", detail::GoTypeName(j))));
    }
    if (name == "index") {
      if (a.empty()) return errors::Fail(Err("wrong number of args for index: want at least 1 got 0"));
      // Each further argument goes one level deeper: index .m "k" 0 takes member k of .m, then its
      // element 0. A null on the way ends it with a missing value, whatever arguments remain.
      Value cur = a[0];
      for (size_t i = 1; i < a.size(); ++i) {
        const Json& j = cur.Get();
        const Json& k = a[i].Get();
        if (j.is_null()) return Value();
        if (j.is_object()) {
          if (!k.is_string() && !k.is_null())
            return errors::Fail(Err(fmt::format("error calling index: value has type {}; should be string", detail::GoTypeName(k))));
          auto it = k.is_null() ? j.end() : j.find(k.get_ref<const std::string&>());
          cur = it == j.end() ? Value() : Value::Ref(&*it);
        } else if (j.is_array() || j.is_string()) {
          if (!k.is_number_integer() && !k.is_number_unsigned())
            return errors::Fail(Err(fmt::format("error calling index: cannot index slice/array with type {}", detail::GoTypeName(k))));
          // An unsigned number above the signed range is capped at INT64_MAX, so that it is
          // refused below as too large and not reported as a negative index.
          int64_t x = k.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(k.get<uint64_t>(), INT64_MAX)) : k.get<int64_t>();
          size_t n = j.is_string() ? j.get_ref<const std::string&>().size() : j.size();
          if (x < 0 || static_cast<uint64_t>(x) >= n)
            return errors::Fail(Err(fmt::format("error calling index: index out of range: {}", x)));
          if (j.is_string())
            cur = Value::Own(static_cast<int64_t>(static_cast<unsigned char>(j.get_ref<const std::string&>()[static_cast<size_t>(x)])));
          else
            cur = Value::Ref(&j[static_cast<size_t>(x)]);
        } else {
          return errors::Fail(Err(fmt::format("error calling index: can't index item of type {}", detail::GoTypeName(j))));
        }
      }
      return cur;
    }
    if (name == "print" || name == "println") {
      std::string s;
      for (size_t i = 0; i < a.size(); ++i) {
        const Json& j = a[i].Get();
        bool is_str = j.is_string() || j.is_null();
        bool prev_str = i > 0 && (a[i - 1].Get().is_string() || a[i - 1].Get().is_null());
        // print puts a blank just between two neighbours that are both no strings, println between
        // all; null counts as a string. So print 1 2 "a" 3 gives 1 2a3.
        if (i > 0 && (name == "println" || (!is_str && !prev_str))) s += ' ';
        s += j.is_null() ? "" : FormatValue(j);
        if (s.size() > kMaxOutput) return errors::Fail(Err(fmt::format("output larger than {} bytes", kMaxOutput)));
      }
      if (name == "println") s += '\n';
      return Value::Own(std::move(s));
    }
    if (name == "printf") {
      if (a.empty()) return errors::Fail(Err("wrong number of args for printf: want at least 1 got 0"));
      auto f = Text(name, a[0]);
      if (!f) return errors::Fail(f.error());
      std::vector<Json> rest;
      for (size_t i = 1; i < a.size(); ++i) rest.push_back(a[i].Missing() ? Json("") : a[i].Get());
      auto s = Sprintf(*f, rest, kMaxOutput);
      // Wrapped again to add the template's name and line.
      if (!s) return errors::Fail(Err(s.error().Message()));
      return Value::Own(std::move(*s));
    }
    if (name == "shellQuote") {
      if (auto ok = Arity(name, a.size(), 1); !ok) return errors::Fail(ok.error());
      const Json& j = a[0].Get();
      const std::string text = j.is_null() ? "" : FormatValue(j);
      // The shell is handed its command as a C string: a NUL byte would end it inside the quotes.
      if (text.find('\0') != std::string::npos)
        return errors::Fail(Err("error calling shellQuote: a NUL byte cannot be passed to a shell"));
      std::string q = "'";
      // A quote inside closes the quoted text, adds an escaped quote and opens it again: it's
      // becomes 'it'\''s'. Null or empty text gives ''.
      for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
      q += '\'';
      if (q.size() > kMaxOutput) return errors::Fail(Err(fmt::format("output larger than {} bytes", kMaxOutput)));
      return Value::Own(std::move(q));
    }
    if (name == "eq" || name == "ne") {
      if (name == "ne") {
        if (auto ok = Arity(name, a.size(), 2); !ok) return errors::Fail(ok.error());
      } else if (a.size() < 2) {
        return errors::Fail(Err(fmt::format("error calling eq: missing argument for comparison")));
      }
      // eq compares the first operand with the later ones until one matches: eq 1 2 1 is true. A
      // match ends the loop before a later operand of another kind could fail.
      for (size_t i = 1; i < a.size(); ++i) {
        auto c = Compare(name, a[0], a[i]);
        if (!c) return errors::Fail(c.error());
        if (*c == 0) return Value::Own(name == "eq");
      }
      return Value::Own(name != "eq");
    }
    if (name == "lt" || name == "le" || name == "gt" || name == "ge") {
      if (auto ok = Arity(name, a.size(), 2); !ok) return errors::Fail(ok.error());
      // The ordered comparison refuses booleans and two nulls, which eq accepts.
      auto c = Compare(name, a[0], a[1], true);
      if (!c) return errors::Fail(c.error());
      bool r = name == "lt" ? *c < 0 : name == "le" ? *c <= 0 : name == "gt" ? *c > 0 : *c >= 0;
      return Value::Own(r);
    }
    if (name == "contains" || name == "hasPrefix" || name == "hasSuffix") {
      if (auto ok = Arity(name, a.size(), 2); !ok) return errors::Fail(ok.error());
      // The part comes first, so that the text can be piped in: .name | hasPrefix "a".
      auto part = Text(name, a[0]);
      if (!part) return errors::Fail(part.error());
      auto s = Text(name, a[1]);
      if (!s) return errors::Fail(s.error());
      bool r = name == "contains"    ? s->find(*part) != std::string::npos
               : name == "hasPrefix" ? s->starts_with(*part)
                                     : s->ends_with(*part);
      return Value::Own(r);
    }
    if (name == "toLower" || name == "toUpper") {
      if (auto ok = Arity(name, a.size(), 1); !ok) return errors::Fail(ok.error());
      auto s = Text(name, a[0]);
      if (!s) return errors::Fail(s.error());
      // Changes ASCII letters only; the bytes of other characters stay as they are, so UTF-8 text
      // is not broken.
      for (char& c : *s) {
        if (name == "toLower" && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (name == "toUpper" && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      return Value::Own(std::move(*s));
    }
    return errors::Fail(Err(fmt::format("function \"{}\" not defined", name)));
  }

  // -1, 0 or 1; fails for values of different kinds, or for an order of non-ordered kinds.
  errors::Result<int> Compare(const std::string& fn, const Value& x, const Value& y, bool ordered = false) const {
    // Copies, because a missing side is replaced by the zero value of the other: against 3 it
    // counts as 0, so lt .missing 3 is true.
    Json a = x.Get(), b = y.Get();
    if (a.is_null() && !b.is_null()) a = ZeroLike(b);
    if (b.is_null() && !a.is_null()) b = ZeroLike(a);
    auto bad = [&](std::string_view why) {
      return errors::Fail(Err(fmt::format("error calling {}: {}", fn, why)));
    };
    if (a.is_null() && b.is_null()) {
      if (ordered) return bad("invalid type for comparison");
      return 0;
    }
    if (a.is_number() && b.is_number()) {
      if (a.is_number_float() || b.is_number_float()) {
        double p = a.get<double>(), q = b.get<double>();
        return p < q ? -1 : p > q ? 1 : 0;
      }
      if (a.is_number_unsigned() || b.is_number_unsigned()) {
        bool an = a.is_number_integer() && a.get<int64_t>() < 0, bn = b.is_number_integer() && b.get<int64_t>() < 0;
        if (an != bn) return an ? -1 : 1;
        uint64_t p = a.get<uint64_t>(), q = b.get<uint64_t>();
        return p < q ? -1 : p > q ? 1 : 0;
      }
      int64_t p = a.get<int64_t>(), q = b.get<int64_t>();
      return p < q ? -1 : p > q ? 1 : 0;
    }
    if (a.type() != b.type()) return bad("incompatible types for comparison");
    if (a.is_string()) {
      int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (a.is_boolean()) {
      if (ordered) return bad("invalid type for comparison");
      // 1 means just unequal here, as ordered calls were refused above.
      return a.get<bool>() == b.get<bool>() ? 0 : 1;
    }
    // Lists and objects end here even when both are of the same type.
    return bad(fmt::format("non-comparable type {}", detail::GoTypeName(a)));
  }

  const std::string& name_;
  std::string out_;
  std::size_t steps_ = 0;
  int line_ = 0;
  std::vector<std::pair<std::string, Value>> vars_;
};

}  // namespace

errors::Result<Template> Template::Parse(std::string name, std::string_view text) {
  auto tree = detail::ParseTree(name, text);
  if (!tree) return errors::Fail(tree.error());
  Template t;
  t.name_ = std::move(name);
  t.root_ = std::move(*tree);
  return t;
}

errors::Result<std::string> Template::Execute(const Json& data) const {
  // Without a tree there is nothing to run, and the result is the empty string, not an error.
  if (!root_) return std::string();
  Exec e(name_, data);
  auto r = e.Walk(*root_, Value::Ref(&data));
  if (!r) return errors::Fail(r.error());
  return std::move(e.Out());
}

}  // namespace platform::gotemplate
