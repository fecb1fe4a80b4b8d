#pragma once
// File helpers shared by the OVA stage's tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace internal::ova::test {

inline std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void Put(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

/// The fixture folder beside the tests.
inline const std::filesystem::path kTestData = std::filesystem::path(OZV_TEST_SRCDIR) / "testdata";

}  // namespace internal::ova::test
