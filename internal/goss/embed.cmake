# Writes a C++ source that holds the given files whole, in the order given.
#   cmake -DOUT=<file.cpp> -DBASE=<folder the names are relative to> -DFILES=<a;b;...> -P embed.cmake
set(body "")
set(table "")
set(i 0)
foreach(f IN LISTS FILES)
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  file(RELATIVE_PATH rel "${BASE}" "${f}")
  string(APPEND body "const char kFile${i}[] = {${bytes}'\\0'};\n")
  string(APPEND table "    {\"${rel}\", std::string_view(kFile${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the suite files by embed.cmake; do not edit.
#include \"internal/goss/embedded.h\"

namespace internal::goss {
namespace {
${body}}  // namespace

std::span<const EmbeddedFile> EmbeddedTemplates() {
  static const EmbeddedFile files[] = {
${table}  };
  return files;
}

}  // namespace internal::goss
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
