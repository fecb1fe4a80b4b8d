#pragma once
// File modes as the specification stores them: permission bits in the low nine bits and the
// file-type and special bits in the high bits (directory = 1<<31, as Go's os.FileMode).

#include <cstdint>
#include <string>

namespace pkg::types {

using FileMode = std::uint32_t;

inline constexpr FileMode ModeDir = 1u << 31;
inline constexpr FileMode ModePerm = 0777;

/// The ls-style text: one letter per type or special bit that is set ("-" when none), then
/// rwxrwxrwx with "-" for the missing permissions: 0644 is "-rw-r--r--".
std::string FileModeString(FileMode m);

}  // namespace pkg::types
