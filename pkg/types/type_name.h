#pragma once
// Names of record types as the tools print them in messages: the package's last path element,
// a dot and the type name ("types.UbuntuBakeSpecs"), with "*" in front for a reference.

#include <string>
#include <typeinfo>

namespace pkg::types {

/// "<package>.<Type>" of a demangled "a::b::Type": the innermost namespace and the type's name.
std::string GoTypeName(const std::type_info& type);

/// "*<package>.<Type>" of the dynamic type behind p; "<nil>" when p is absent.
template <typename T>
std::string GoRefTypeName(const T* p) {
  return p ? "*" + GoTypeName(typeid(*p)) : std::string("<nil>");
}

}  // namespace pkg::types
