#pragma once
// YAML documents made to exhaust a reader: the same set goes through every reader of YAML
// files, each of which must refuse it promptly and within bounded memory.

#include <string>
#include <vector>

namespace platform::testing {

struct HostileYAML {
  std::string label;
  std::string text;
  std::string error;  ///< what the reader's message holds
};

/// Documents under 200 KB that expand to gigabytes or recurse without end, given as the value
/// of `key` in a mapping (so that a reader looking for that key meets them).
inline std::vector<HostileYAML> HostileYAMLDocuments(const std::string& key = "spec") {
  std::vector<HostileYAML> out;
  // Ten-fold aliases of a 10 KB string: 10^7 copies, 100 GB of text.
  {
    std::string t = "a0: &a0 \"" + std::string(10000, 'x') + "\"\n";
    for (int level = 1; level <= 7; ++level) {
      t += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
      for (int i = 0; i < 10; ++i) t += (i ? ",*a" : "*a") + std::to_string(level - 1);
      t += "]\n";
    }
    t += key + ": *a7\n";
    out.push_back({"byte-amplifying aliases", t, "excessive aliasing"});
  }
  // The classic "billion laughs": nine levels of ten.
  {
    std::string t = "l0: &l0 \"lol\"\n";
    for (int level = 1; level <= 9; ++level) {
      t += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
      for (int i = 0; i < 10; ++i) t += (i ? ",*l" : "*l") + std::to_string(level - 1);
      t += "]\n";
    }
    t += key + ": *l9\n";
    out.push_back({"billion laughs", t, "excessive aliasing"});
  }
  // 100,000 levels of flow and of block nesting.
  out.push_back({"deep flow nesting",
                 key + ": " + std::string(100000, '[') + std::string(100000, ']') + "\n",
                 "exceeded max depth"});
  {
    std::string t = key + ":\n ";
    for (int i = 0; i < 100000; ++i) t += "- ";
    out.push_back({"deep block nesting", t + "x\n", "exceeded max depth"});
  }
  {
    std::string t = key + ":\n";
    for (int i = 1; i < 600; ++i) t += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
    out.push_back({"deep block mappings", t, "exceeded max depth"});
  }
  return out;
}

}  // namespace platform::testing
