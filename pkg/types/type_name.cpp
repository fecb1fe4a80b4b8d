#include "pkg/types/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace pkg::types {

namespace {

// The parts of a demangled name between "::" outside brackets: "a::b<c::d>::E" gives a, b<c::d>, E.
std::vector<std::string_view> ScopeParts(std::string_view name) {
  std::vector<std::string_view> parts;
  int depth = 0;
  size_t begin = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '(' || c == '[') ++depth;
    if ((c == '>' || c == ')' || c == ']') && depth > 0) --depth;
    if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      parts.push_back(name.substr(begin, i - begin));
      begin = i + 2;
      ++i;
    }
  }
  parts.push_back(name.substr(begin));
  return parts;
}

// A scope that names no package: an anonymous namespace or the body of a function.
bool Unnamed(std::string_view scope) { return scope.empty() || scope.find('(') != std::string_view::npos; }

}  // namespace

std::string GoTypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  const std::string full = status == 0 && demangled ? demangled.get() : type.name();
  const auto parts = ScopeParts(full);
  for (size_t i = parts.size() - 1; i-- > 0;)
    if (!Unnamed(parts[i])) return std::string(parts[i]) + "." + std::string(parts.back());
  return std::string(parts.back());
}

}  // namespace pkg::types
