/*
 * Parses the text of a Go-style template into a tree of nodes, in two passes. Split first cuts the
 * whole source into Items, plain text or "{{ }}" actions already broken into tokens by Lex;
 * ParseList then walks those Items by recursive descent, with ParseControl for blocks, ParsePipe
 * for pipelines and ParseOperand for single values. The passes meet in items_, which must not
 * change once parsing starts, since the parse methods hold references into it. Variable scopes and
 * the range depth are tracked on the way, so undefined names and a misplaced break are reported
 * with a line number before anything runs.
 */
#include "platform/gotemplate/parse.h"

#include <fmt/format.h>

#include <optional>

#include "platform/gocompat/strconv.h"
#include "platform/gocompat/utf8.h"
#include "platform/stack/stack.h"

namespace platform::gotemplate::detail {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as letters, so names may hold any UTF-8 text without being decoded.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Smallest unit inside an action. space_before matters to the grammar: ".a.b" is one operand with
// two fields, while ".a .b" is two operands, and the tokens differ just in that flag.
struct Token {
  enum class Kind { kField, kDot, kVariable, kIdent, kString, kNumber, kLParen, kRParen, kPipe, kDeclare, kAssign, kComma };
  Kind kind;
  std::string text;  ///< name (without "." or with "$"), decoded string, or number text
  bool space_before = false;
};

/// One "{{ }}" action or the text between actions.
struct Item {
  // Tells which of the two members below is filled. An action has at least one token, because
  // Split rejects empty ones; ParseList relies on this when it reads tokens[0].
  bool action = false;
  int line = 0;
  std::string text;
  std::vector<Token> tokens;
};

// The function names a template may use. A name not listed here fails while the template is
// parsed, not when it runs; the number of arguments is not checked in this parser.
const std::vector<std::string>& Functions() {
  static const std::vector<std::string> names = {"and",     "or",     "not",      "len",       "index",
                                                 "print",   "printf", "println",  "eq",        "ne",
                                                 "lt",      "le",     "gt",       "ge",        "contains",
                                                 "hasPrefix", "hasSuffix", "toLower", "toUpper", "shellQuote"};
  return names;
}

// Holds the state of one parse. Each instance serves a single Run, since the position, items and
// scopes are not reset.
class Parser {
 public:
  // Keeps a reference to name and a view of text, so both must outlive the parser.
  Parser(const std::string& name, std::string_view text) : name_(name), src_(text) {}

  errors::Result<std::shared_ptr<ListNode>> Run() {
    if (auto ok = Split(); !ok) return errors::Fail(ok.error());
    // "$" is defined from the start in the outermost scope, so it can be used everywhere without a
    // declaration.
    scopes_.push_back({"$"});
    std::optional<size_t> term;
    auto list = ParseList(term, 0);
    if (!list) return errors::Fail(list.error());
    // At the top level no block is open, so an {{end}} or {{else}} that stopped the list has no
    // partner.
    if (term) {
      const Item& it = items_[*term];
      // fmt reads doubled braces as literal ones: the format yields "unexpected {{end}}" for a
      // stray end.
      return errors::Fail(Err(it.line, fmt::format("unexpected {{{{{}}}}}", it.tokens[0].text)));
    }
    return list;
  }

 private:
  // Gives parse errors their common form, "template: name:line: message", with the name quoted if
  // it holds unprintable characters.
  errors::Error Err(int line, std::string_view msg) const {
    return errors::New(fmt::format("template: {}:{}: {}", gocompat::QuoteIfUnprintable(name_), line, msg));
  }

  // Splits the source into text and actions, applying the trim markers and dropping comments.
  errors::Status Split() {
    size_t pos = 0;
    int line = 1;
    // Carries a closing trim marker over to the text that follows it, which is read on the next
    // turn of the loop.
    bool trim_next = false;
    while (pos <= src_.size()) {
      size_t open = src_.find("{{", pos);
      std::string text(src_.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos));
      if (trim_next) {
        size_t k = 0;
        while (k < text.size() && IsSpace(text[k])) ++k;
        text.erase(0, k);
      }
      // Saved before the newlines are counted, so a text item carries the line on which it begins
      // and not the one on which it ends.
      int text_line = line;
      for (size_t k = pos; k < (open == std::string_view::npos ? src_.size() : open); ++k)
        if (src_[k] == '\n') ++line;
      if (open == std::string_view::npos) {
        if (!text.empty()) items_.push_back({false, text_line, std::move(text), {}});
        break;
      }
      size_t p = open + 2;
      // The minus is a trim marker just when whitespace follows; in "{{-3}}" it belongs to the
      // number. Trimming here removes the whitespace at the end of the text before the action.
      if (p + 1 < src_.size() && src_[p] == '-' && IsSpace(src_[p + 1])) {
        while (!text.empty() && IsSpace(text.back())) text.pop_back();
        p += 2;
      }
      if (!text.empty()) items_.push_back({false, text_line, std::move(text), {}});
      int action_line = line;
      // A comment: "/*" right after the delimiter, "*/" right before the closing one.
      size_t q = p;
      // Comments are handled before Lex because their content need not be valid tokens. They leave
      // no item behind.
      if (src_.substr(q, 2) == "/*") {
        size_t end = src_.find("*/", q + 2);
        if (end == std::string_view::npos) return errors::Fail(Err(action_line, "unclosed comment"));
        for (size_t k = q; k < end; ++k)
          if (src_[k] == '\n') ++line;
        size_t after = end + 2;
        trim_next = false;
        // A comment may close with a trim marker too, but the whitespace before the minus is
        // required, as in other actions.
        if (src_.substr(after, 4).size() == 4 && IsSpace(src_[after]) && src_.substr(after + 1, 3) == "-}}") {
          trim_next = true;
          pos = after + 4;
        } else if (src_.substr(after, 2) == "}}") {
          pos = after + 2;
        } else {
          return errors::Fail(Err(action_line, "comment ends before closing delimiter"));
        }
        continue;
      }
      // Lex moves pos past the closing delimiter and updates line and trim_next, so the loop goes
      // on right after the action.
      auto tokens = Lex(p, line, trim_next, pos);
      if (!tokens) return errors::Fail(tokens.error());
      if (tokens->empty()) return errors::Fail(Err(action_line, "missing value for command"));
      items_.push_back({true, action_line, {}, std::move(*tokens)});
    }
    return {};
  }

  // Reads the tokens of one action starting at p, up to and past its closing delimiter.
  errors::Result<std::vector<Token>> Lex(size_t p, int& line, bool& trim_next, size_t& next) {
    std::vector<Token> out;
    // Errors about an action that is never closed point at the line where it opened, since by then
    // line may be far below.
    int start_line = line;
    bool space = false;
    while (true) {
      if (p >= src_.size()) return errors::Fail(Err(start_line, "unclosed action"));
      char c = src_[p];
      if (IsSpace(c)) {
        // " -}}" closes with trimming.
        if (src_.substr(p + 1, 3) == "-}}") {
          // The marker has to be tested before the whitespace is skipped, because the space is
          // part of it. With several spaces the earlier ones are skipped and the last one matches.
          if (c == '\n') ++line;
          trim_next = true;
          next = p + 4;
          return out;
        }
        if (c == '\n') ++line;
        space = true;
        ++p;
        continue;
      }
      if (src_.substr(p, 2) == "}}") {
        trim_next = false;
        next = p + 2;
        return out;
      }
      // The flag goes into the token and is cleared, so it describes just the gap directly before
      // this token.
      Token t{Token::Kind::kIdent, "", space};
      space = false;
      if (c == '.') {
        size_t e = p + 1;
        while (e < src_.size() && IsAlnum(src_[e])) ++e;
        if (e == p + 1) {
          if (p + 1 < src_.size() && IsDigit(src_[p + 1])) {
            auto n = LexNumber(p, start_line);
            if (!n) return errors::Fail(n.error());
            t.kind = Token::Kind::kNumber;
            t.text = std::string(src_.substr(p, *n - p));
            p = *n;
          } else {
            t.kind = Token::Kind::kDot;
            ++p;
          }
        } else {
          t.kind = Token::Kind::kField;
          // The dot is left out of the name, and the name ends before the next dot: ".a.b" becomes
          // the two field tokens "a" and "b".
          t.text = std::string(src_.substr(p + 1, e - p - 1));
          p = e;
        }
      } else if (c == '$') {
        size_t e = p + 1;
        while (e < src_.size() && IsAlnum(src_[e])) ++e;
        t.kind = Token::Kind::kVariable;
        // The "$" stays in the name, so a lone "$" is found in the scopes like any other variable.
        t.text = std::string(src_.substr(p, e - p));
        p = e;
      } else if (c == '"' || c == '`') {
        auto s = LexString(p, line, start_line);
        if (!s) return errors::Fail(s.error());
        t.kind = Token::Kind::kString;
        t.text = std::move(s->first);
        p = s->second;
      } else if (IsDigit(c) || ((c == '-' || c == '+') && p + 1 < src_.size() && (IsDigit(src_[p + 1]) || src_[p + 1] == '.'))) {
        // Numbers are tried before identifiers, since digits also pass IsAlnum. A sign counts as
        // part of the number when a digit or a point follows it.
        auto n = LexNumber(p, start_line);
        if (!n) return errors::Fail(n.error());
        t.kind = Token::Kind::kNumber;
        t.text = std::string(src_.substr(p, *n - p));
        p = *n;
      } else if (IsAlnum(c)) {
        size_t e = p;
        while (e < src_.size() && IsAlnum(src_[e])) ++e;
        t.kind = Token::Kind::kIdent;
        t.text = std::string(src_.substr(p, e - p));
        p = e;
      } else if (c == '(') {
        t.kind = Token::Kind::kLParen;
        ++p;
      } else if (c == ')') {
        t.kind = Token::Kind::kRParen;
        ++p;
      } else if (c == '|') {
        t.kind = Token::Kind::kPipe;
        ++p;
      } else if (c == ',') {
        t.kind = Token::Kind::kComma;
        ++p;
      } else if (src_.substr(p, 2) == ":=") {
        t.kind = Token::Kind::kDeclare;
        p += 2;
      } else if (c == '=') {
        t.kind = Token::Kind::kAssign;
        ++p;
      } else {
        return errors::Fail(Err(line, fmt::format("unexpected {} in command", gocompat::QuoteRune(static_cast<unsigned char>(c)))));
      }
      out.push_back(std::move(t));
    }
  }

  // Finds just where a number ends and returns the index after it. The scan takes letters as well,
  // so "12ab" passes here and is refused later by ParseNumber.
  errors::Result<size_t> LexNumber(size_t p, int line) const {
    size_t e = p;
    if (src_[e] == '+' || src_[e] == '-') ++e;
    // A sign inside the number is taken only after an e or E, as in "1e-5". Looking at e - 1 stays
    // inside the token, because the first character is a digit or a sign that was already stepped
    // over.
    while (e < src_.size() && (IsAlnum(src_[e]) || src_[e] == '.' ||
                               ((src_[e] == '+' || src_[e] == '-') && (src_[e - 1] == 'e' || src_[e - 1] == 'E'))))
      ++e;
    // A number must be followed by something that can end an operand, so "3-1" is an error instead
    // of two numbers. The message quotes the text including the offending byte.
    if (e < src_.size() && !IsSpace(src_[e]) && src_[e] != ')' && src_[e] != '|' && src_[e] != '}' && src_[e] != ',')
      return errors::Fail(Err(line, fmt::format("bad number syntax: {}", gocompat::Quote(src_.substr(p, e - p + 1)))));
    return e;
  }

  // Returns the decoded content and the index after the closing quote. Raw strings between
  // backquotes may span lines and take backslashes as they are; double-quoted strings must end on
  // their line and have their escapes decoded.
  errors::Result<std::pair<std::string, size_t>> LexString(size_t p, int& line, int start_line) const {
    char q = src_[p];
    std::string out;
    size_t i = p + 1;
    if (q == '`') {
      size_t e = src_.find('`', i);
      if (e == std::string_view::npos) return errors::Fail(Err(start_line, "unterminated raw quoted string"));
      // Newlines in a raw string move the line count on, so errors after it still name the right
      // line.
      for (size_t k = i; k < e; ++k)
        if (src_[k] == '\n') ++line;
      return std::pair{std::string(src_.substr(i, e - i)), e + 1};
    }
    while (true) {
      // Reaching a newline counts as unterminated, and so does the end of the source.
      if (i >= src_.size() || src_[i] == '\n') return errors::Fail(Err(start_line, "unterminated quoted string"));
      char c = src_[i];
      if (c == '"') return std::pair{out, i + 1};
      if (c != '\\') {
        out += c;
        ++i;
        continue;
      }
      if (i + 1 >= src_.size()) return errors::Fail(Err(start_line, "unterminated quoted string"));
      char e = src_[i + 1];
      i += 2;
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case 'x': {
          if (i + 2 > src_.size()) return errors::Fail(Err(start_line, "invalid syntax in quoted string"));
          auto v = gocompat::ParseUint(src_.substr(i, 2), 16, 8);
          if (!v) return errors::Fail(Err(start_line, "invalid syntax in quoted string"));
          out += static_cast<char>(*v);
          i += 2;
          break;
        }
        case 'u':
        case 'U': {
          size_t n = e == 'u' ? 4 : 8;
          if (i + n > src_.size()) return errors::Fail(Err(start_line, "invalid syntax in quoted string"));
          auto v = gocompat::ParseUint(src_.substr(i, n), 16, 32);
          // Values above the Unicode range and surrogate halves are refused, because they have no
          // UTF-8 encoding.
          if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF))
            return errors::Fail(Err(start_line, "invalid syntax in quoted string"));
          gocompat::AppendRune(out, static_cast<char32_t>(*v));
          i += n;
          break;
        }
        default:
          return errors::Fail(Err(start_line, "invalid syntax in quoted string"));
      }
    }
  }

  // Parses items up to an {{end}} or {{else ...}}, whose index is left in term; no term means the
  // input ended.
  errors::Result<std::shared_ptr<ListNode>> ParseList(std::optional<size_t>& term, int depth) {
    // A nested list starts right after its opening or else action was taken, so pos_ - 1 is that
    // action and gives the error its line.
    if (depth > kMaxNesting) return errors::Fail(Err(items_[pos_ - 1].line, "exceeded maximum template depth"));
    // Blocks and parenthesised pipelines nest through ParseList and ParsePipe: within the depth
    // allowed, a template nested deeper than this thread's stack holds is read on fresh stacks.
    if (stack::Short()) [[unlikely]]
      return stack::OnFreshStack([&] { return ParseList(term, depth); },
                                 [&] { return errors::Fail(Err(items_[pos_ - 1].line, kNoFreshStack)); });
    auto list = std::make_shared<ListNode>();
    // Cleared first, since the caller may pass a term still set by the branch before; otherwise
    // the end of the input would look like a found {{end}}.
    term.reset();
    while (pos_ < items_.size()) {
      const Item& it = items_[pos_++];
      if (!it.action) {
        list->nodes.push_back({Node::Kind::kText, it.line, it.text, nullptr, nullptr, nullptr});
        continue;
      }
      const Token& first = it.tokens[0];
      if (first.kind == Token::Kind::kIdent && (first.text == "end" || first.text == "else")) {
        // pos_ is already past the terminator, so the caller can inspect it through term and
        // parsing resumes after it.
        term = pos_ - 1;
        return list;
      }
      if (first.kind == Token::Kind::kIdent && (first.text == "if" || first.text == "range" || first.text == "with")) {
        // ParseControl consumes everything up to and including the matching {{end}}, so the loop
        // continues with the item after the block.
        auto node = ParseControl(it, 1, depth);
        if (!node) return errors::Fail(node.error());
        list->nodes.push_back(std::move(*node));
        continue;
      }
      if (first.kind == Token::Kind::kIdent && (first.text == "break" || first.text == "continue")) {
        if (it.tokens.size() != 1)
          return errors::Fail(Err(it.line, fmt::format("unexpected {} in {}", TokenText(it.tokens[1]), first.text)));
        // Counting open range bodies is enough here: an if or with in between does not change the
        // count, so a break nested inside them is accepted.
        if (range_depth_ == 0) return errors::Fail(Err(it.line, fmt::format("{{{{{}}}}} outside {{{{range}}}}", first.text)));
        list->nodes.push_back({first.text == "break" ? Node::Kind::kBreak : Node::Kind::kContinue, it.line, "", nullptr,
                               nullptr, nullptr});
        continue;
      }
      // Named explicitly so the user gets a clear message; otherwise these words would be reported
      // as undefined functions.
      if (first.kind == Token::Kind::kIdent && (first.text == "define" || first.text == "template" || first.text == "block"))
        return errors::Fail(Err(it.line, fmt::format("{{{{{}}}}} is not supported", first.text)));
      auto pipe = ParsePipe(it, 0, it.tokens.size(), true, depth);
      if (!pipe) return errors::Fail(pipe.error());
      list->nodes.push_back({Node::Kind::kAction, it.line, "", *pipe, nullptr, nullptr});
    }
    return list;
  }

  // An if, range or with whose pipeline starts at token `from` of it.
  errors::Result<Node> ParseControl(const Item& it, size_t from, int depth) {
    // The keyword sits just before the pipeline: token 0 for "{{if ...}}", token 1 for "{{else if
    // ...}}".
    const std::string kw = it.tokens[from - 1].text;
    Node node;
    node.kind = kw == "if" ? Node::Kind::kIf : kw == "range" ? Node::Kind::kRange : Node::Kind::kWith;
    node.line = it.line;
    // Opened before the pipeline is read, so a variable declared in the header belongs to the
    // block and ends with it. The guard removes the scope on each return path, errors included.
    scopes_.emplace_back();
    struct PopScope {
      std::vector<std::vector<std::string>>& s;
      ~PopScope() { s.pop_back(); }
    } pop{scopes_};
    // Just a range may declare two variables, so the last argument passes that on.
    auto pipe = ParsePipe(it, from, it.tokens.size(), true, depth, node.kind == Node::Kind::kRange);
    if (!pipe) return errors::Fail(pipe.error());
    if ((*pipe)->cmds.empty()) return errors::Fail(Err(it.line, fmt::format("missing value for {}", kw)));
    node.pipe = *pipe;
    // Raised for the body alone and lowered before any else branch is parsed. A {{break}} in a
    // range's else branch therefore belongs to an outer range, or is an error if there is none.
    if (node.kind == Node::Kind::kRange) ++range_depth_;
    std::optional<size_t> term;
    auto list = ParseList(term, depth + 1);
    if (node.kind == Node::Kind::kRange) --range_depth_;
    if (!list) return errors::Fail(list.error());
    node.list = *list;
    // No terminator means the input ended with the block still open; the error names the line of
    // its opening action.
    if (!term) return errors::Fail(Err(it.line, "unexpected EOF"));
    const Item& t = items_[*term];
    if (t.tokens[0].text == "end") {
      if (t.tokens.size() != 1) return errors::Fail(Err(t.line, fmt::format("unexpected {} in end", TokenText(t.tokens[1]))));
      return node;
    }
    // else
    if (t.tokens.size() > 1) {
      const Token& k = t.tokens[1];
      // An "else if" continues an if and an "else with" continues a with; mixed pairs and a range
      // are refused below. Each link in the chain adds one to the depth, because each is a nested
      // call.
      if (k.kind == Token::Kind::kIdent && (k.text == "if" || k.text == "with") && node.kind != Node::Kind::kRange &&
          (k.text == "if") == (node.kind == Node::Kind::kIf)) {
        // "else if" / "else with": a nested block that takes the outer one's {{end}}.
        auto nested = ParseControl(t, 2, depth + 1);
        if (!nested) return errors::Fail(nested.error());
        node.else_list = std::make_shared<ListNode>();
        node.else_list->nodes.push_back(std::move(*nested));
        return node;
      }
      return errors::Fail(Err(t.line, fmt::format("unexpected {} in else", TokenText(k))));
    }
    // The else branch gets its own scope on top of the block's, so it still sees variables from
    // the header while its own declarations end with it.
    scopes_.emplace_back();
    auto else_list = ParseList(term, depth + 1);
    scopes_.pop_back();
    if (!else_list) return errors::Fail(else_list.error());
    if (!term) return errors::Fail(Err(it.line, "unexpected EOF"));
    const Item& e = items_[*term];
    // A block has at most one plain else, so a second one is an error.
    if (e.tokens[0].text != "end") return errors::Fail(Err(e.line, "expected end; found {{else}}"));
    if (e.tokens.size() != 1) return errors::Fail(Err(e.line, fmt::format("unexpected {} in end", TokenText(e.tokens[1]))));
    node.else_list = *else_list;
    return node;
  }

  // Renders a token for an error message. Variables, names and numbers share the default form,
  // with the text in angle brackets.
  static std::string TokenText(const Token& t) {
    switch (t.kind) {
      case Token::Kind::kField: return "<." + t.text + ">";
      case Token::Kind::kDot: return "<.>";
      case Token::Kind::kString: return gocompat::Quote(t.text);
      case Token::Kind::kLParen: return "\"(\"";
      case Token::Kind::kRParen: return "\")\"";
      case Token::Kind::kPipe: return "\"|\"";
      case Token::Kind::kDeclare: return "\":=\"";
      case Token::Kind::kAssign: return "\"=\"";
      case Token::Kind::kComma: return "\",\"";
      default: return "<" + t.text + ">";
    }
  }

  // Searches from the innermost scope outwards. Only the answer yes or no is needed, so shadowed
  // names require no special care.
  bool Defined(const std::string& var) const {
    for (auto s = scopes_.rbegin(); s != scopes_.rend(); ++s)
      for (const auto& v : *s)
        if (v == var) return true;
    return false;
  }

  // A pipeline of the tokens [b, e) of it; with allow_decl a leading "$x :=" is read.
  errors::Result<std::shared_ptr<PipeNode>> ParsePipe(const Item& it, size_t b, size_t e, bool allow_decl, int depth,
                                                      bool range = false) {
    if (depth > kMaxNesting) return errors::Fail(Err(it.line, "exceeded maximum template depth"));
    if (stack::Short()) [[unlikely]]
      return stack::OnFreshStack([&] { return ParsePipe(it, b, e, allow_decl, depth, range); },
                                 [&] { return errors::Fail(Err(it.line, kNoFreshStack)); });
    auto pipe = std::make_shared<PipeNode>();
    pipe->line = it.line;
    const auto& tk = it.tokens;
    // Looks ahead for "$x :=", "$x =" or the two-variable form. b moves on only once the operator
    // is found; otherwise the variable is read again below as an ordinary operand, as in "{{$x}}".
    if (allow_decl && b < e && tk[b].kind == Token::Kind::kVariable) {
      size_t k = b + 1;
      std::vector<std::string> vars{tk[b].text};
      if (k + 1 < e && tk[k].kind == Token::Kind::kComma && tk[k + 1].kind == Token::Kind::kVariable) {
        vars.push_back(tk[k + 1].text);
        k += 2;
      }
      if (k < e && (tk[k].kind == Token::Kind::kDeclare || tk[k].kind == Token::Kind::kAssign)) {
        if (vars.size() == 2 && !range) return errors::Fail(Err(it.line, "too many declarations in command"));
        pipe->is_assign = tk[k].kind == Token::Kind::kAssign;
        for (const auto& v : vars) {
          // Assignment needs a variable that already exists, while a declaration may introduce or
          // shadow one.
          if (pipe->is_assign && !Defined(v))
            return errors::Fail(Err(it.line, fmt::format("undefined variable \"{}\"", v)));
        }
        pipe->decl = vars;
        b = k + 1;
      }
    }
    CommandNode cmd;
    size_t i = b;
    while (i < e) {
      const Token& t = tk[i];
      if (t.kind == Token::Kind::kPipe) {
        // Each command stored in the pipeline has at least one argument. The stage check below
        // depends on that when it reads args[0].
        if (cmd.args.empty()) return errors::Fail(Err(it.line, "missing command"));
        pipe->cmds.push_back(std::move(cmd));
        cmd = {};
        ++i;
        continue;
      }
      // Operands must be separated by whitespace, so "a""b" is refused. A right parenthesis is let
      // through so that ParseOperand can report it with its own message.
      if (!cmd.args.empty() && !t.space_before && t.kind != Token::Kind::kRParen)
        return errors::Fail(Err(it.line, fmt::format("unexpected {} in operand", TokenText(t))));
      auto arg = ParseOperand(it, i, e, depth);
      if (!arg) return errors::Fail(arg.error());
      cmd.args.push_back(std::move(*arg));
    }
    // Nothing after a "|" or after ":=" is an error. A wholly empty range of tokens is returned as
    // a pipeline without commands, and callers that need a value check for that.
    if (!cmd.args.empty()) {
      pipe->cmds.push_back(std::move(cmd));
    } else if (!pipe->cmds.empty() || !pipe->decl.empty()) {
      return errors::Fail(Err(it.line, "missing command"));
    }
    // Only the first command may be a plain value when more follow; later ones receive it.
    for (size_t c = 1; c < pipe->cmds.size(); ++c) {
      // "1 | 2" fails at stage 2, because a literal cannot take the value piped into it.
      const ArgNode& a = pipe->cmds[c].args[0];
      if (a.kind == ArgNode::Kind::kLiteral || a.kind == ArgNode::Kind::kDot)
        return errors::Fail(Err(it.line, "non executable command in pipeline stage " + std::to_string(c + 1)));
    }
    // Names enter the scope only after the commands were parsed, so "$x := $x" does not see the
    // new variable and fails unless an outer $x exists.
    if (!pipe->is_assign)
      for (const auto& v : pipe->decl) scopes_.back().push_back(v);
    return pipe;
  }

  // Reads one operand starting at token i and leaves i after it, including any fields attached to
  // it.
  errors::Result<ArgNode> ParseOperand(const Item& it, size_t& i, size_t e, int depth) {
    const auto& tk = it.tokens;
    const Token& t = tk[i];
    ArgNode a;
    switch (t.kind) {
      case Token::Kind::kDot:
        a.kind = ArgNode::Kind::kDot;
        ++i;
        break;
      case Token::Kind::kField:
        // The token is not consumed here: the loop at the end collects the first field and those
        // chained to it.
        a.kind = ArgNode::Kind::kField;
        break;
      case Token::Kind::kVariable:
        if (!Defined(t.text)) return errors::Fail(Err(it.line, fmt::format("undefined variable \"{}\"", t.text)));
        a.kind = ArgNode::Kind::kVariable;
        a.name = t.text;
        ++i;
        break;
      case Token::Kind::kString:
        a.kind = ArgNode::Kind::kLiteral;
        a.literal = t.text;
        ++i;
        break;
      case Token::Kind::kNumber: {
        a.kind = ArgNode::Kind::kLiteral;
        auto n = ParseNumber(t.text);
        if (!n) return errors::Fail(Err(it.line, fmt::format("bad number syntax: {}", gocompat::Quote(t.text))));
        a.literal = *n;
        ++i;
        break;
      }
      case Token::Kind::kIdent:
        a.kind = ArgNode::Kind::kLiteral;
        if (t.text == "true" || t.text == "false") {
          a.literal = t.text == "true";
        } else if (t.text == "nil") {
          // nil becomes a JSON null literal.
          a.literal = nullptr;
        } else {
          bool known = false;
          for (const auto& f : Functions()) known = known || f == t.text;
          if (!known) return errors::Fail(Err(it.line, fmt::format("function \"{}\" not defined", t.text)));
          a.kind = ArgNode::Kind::kFunction;
          a.name = t.text;
        }
        ++i;
        break;
      case Token::Kind::kLParen: {
        // Finds the matching parenthesis by counting levels, so inner pairs are skipped and
        // handled when the inner pipeline is parsed.
        int level = 0;
        size_t close = i;
        for (; close < e; ++close) {
          if (tk[close].kind == Token::Kind::kLParen) ++level;
          if (tk[close].kind == Token::Kind::kRParen && --level == 0) break;
        }
        if (close >= e) return errors::Fail(Err(it.line, "unclosed left paren"));
        // The inner pipeline covers the tokens strictly between the parentheses. The added depth
        // puts nested parentheses under the same limit as nested blocks.
        auto inner = ParsePipe(it, i + 1, close, true, depth + 1);
        if (!inner) return errors::Fail(inner.error());
        if ((*inner)->cmds.empty()) return errors::Fail(Err(it.line, "missing value for parenthesized pipeline"));
        a.kind = ArgNode::Kind::kPipe;
        a.pipe = *inner;
        i = close + 1;
        break;
      }
      case Token::Kind::kRParen:
        return errors::Fail(Err(it.line, "unexpected right paren"));
      default:
        return errors::Fail(Err(it.line, fmt::format("unexpected {} in operand", TokenText(t))));
    }
    // Fields attach when no space comes before them, as in "$x.name" or "(...).name". For an
    // operand that is itself a field, the first one is taken whatever the spacing.
    while (i < e && tk[i].kind == Token::Kind::kField && (a.kind == ArgNode::Kind::kField || !tk[i].space_before)) {
      // A space starts a new operand: ".a .b" stops after "a" and leaves ".b" for the next call.
      if (a.kind == ArgNode::Kind::kField && !a.fields.empty() && tk[i].space_before) break;
      // Literals, function names and a bare dot cannot have fields attached.
      if (a.kind == ArgNode::Kind::kLiteral || a.kind == ArgNode::Kind::kFunction || a.kind == ArgNode::Kind::kDot)
        return errors::Fail(Err(it.line, fmt::format("unexpected {} in operand", TokenText(tk[i]))));
      a.fields.push_back(tk[i].text);
      ++i;
    }
    return a;
  }

  // Converts the text found by LexNumber, or returns nothing if it is malformed or out of range. A
  // point or exponent makes it a float, so "1e3" is a double while "1000" is an integer.
  static std::optional<Json> ParseNumber(const std::string& s) {
    // Hex text has to skip the float path, since "0x1e" contains an e that is a digit and not an
    // exponent.
    bool hex = s.find("0x") != std::string::npos || s.find("0X") != std::string::npos;
    if (!hex && s.find_first_of(".eE") != std::string::npos) {
      try {
        size_t used = 0;
        double d = std::stod(s, &used);
        // std::stod stops quietly at the first character it cannot use, so "1.5x" is caught by
        // comparing lengths. It throws on values out of range, which the handler turns into the
        // same failure.
        if (used != s.size()) return std::nullopt;
        return Json(d);
      } catch (...) {
        return std::nullopt;
      }
    }
    auto v = gocompat::ParseInt(s, 0, 64);
    if (!v) return std::nullopt;
    return Json(*v);
  }

  const std::string& name_;
  std::string_view src_;
  std::vector<Item> items_;
  // Index of the next item to parse. It is shared by all nested calls and only moves forward.
  size_t pos_ = 0;
  // Number of range bodies open around the current position; break and continue need it above
  // zero.
  int range_depth_ = 0;
  // Names of the variables declared so far, one list per open block with the innermost last. It
  // holds no values, as it serves only to check that names exist.
  std::vector<std::vector<std::string>> scopes_;
};

}  // namespace

// Entry point for one template. name is used just for error messages.
errors::Result<std::shared_ptr<ListNode>> ParseTree(const std::string& name, std::string_view text) {
  return Parser(name, text).Run();
}

}  // namespace platform::gotemplate::detail
