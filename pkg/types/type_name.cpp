#include "pkg/types/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace pkg::types {

std::string GoTypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  const std::string full = status == 0 && demangled ? demangled.get() : type.name();
  const auto last = full.rfind("::");
  if (last == std::string::npos) return full;
  const auto before = full.rfind("::", last == 0 ? 0 : last - 1);
  const size_t begin = before == std::string::npos || last == 0 ? 0 : before + 2;
  return full.substr(begin, last - begin) + "." + full.substr(last + 2);
}

}  // namespace pkg::types
