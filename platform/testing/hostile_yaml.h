#pragma once
// YAML documents made to exhaust a reader: the same set goes through every reader of YAML
// files, each of which must refuse it promptly and within bounded memory.

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace platform::testing {

struct HostileYAML {
  std::string label;
  std::string text;
  std::string error;  ///< what the reader's message holds
};

/// Mappings <prefix>0 (anchored to base) to <prefix><levels>, each a list of ten aliases of the
/// one before.
inline std::string TenfoldAliases(const std::string& prefix, const std::string& base, int levels) {
  std::string t = prefix + "0: &" + prefix + "0 " + base + "\n";
  for (int level = 1; level <= levels; ++level) {
    const std::string name = prefix + std::to_string(level);
    const std::string alias = "*" + prefix + std::to_string(level - 1);
    t += name + ": &" + name + " [" + alias;
    for (int i = 1; i < 10; ++i) t += "," + alias;
    t += "]\n";
  }
  return t;
}

/// Documents (under 200 KB but for two of 8 MiB) that expand to gigabytes or recurse without end, given as the value
/// of `key` in a mapping (so that a reader looking for that key meets them).
inline std::vector<HostileYAML> HostileYAMLDocuments(const std::string& key = "spec") {
  std::vector<HostileYAML> out;
  // Ten-fold aliases of a 10 KB string: 10^7 copies, 100 GB of text.
  out.push_back({"byte-amplifying aliases",
                 TenfoldAliases("a", "\"" + std::string(10000, 'x') + "\"", 7) + key + ": *a7\n",
                 "excessive aliasing"});
  // The classic "billion laughs": nine levels of ten.
  out.push_back({"billion laughs", TenfoldAliases("l", "\"lol\"", 9) + key + ": *l9\n",
                 "excessive aliasing"});
  // 100,000 levels of flow and of block nesting.
  out.push_back({"deep flow nesting",
                 key + ": " + std::string(100000, '[') + std::string(100000, ']') + "\n",
                 "exceeded max depth"});
  // A flow list of 4 million entries, which a parser that reads flow collections whole would
  // hold all at once.
  {
    std::string t = key + ": [x";
    t.reserve(8u << 20);
    while (t.size() < (8u << 20) - 16) t += ",x";
    out.push_back({"long flow list", t + "]\n", "flow collection holds more than"});
  }
  // The same entries in lists of 100,000 inside one list.
  {
    std::string inner = "[x";
    for (int i = 1; i < 100000; ++i) inner += ",x";
    inner += "]";
    std::string t = key + ": [" + inner;
    while (t.size() < (8u << 20) - inner.size()) t += "," + inner;
    out.push_back({"long flow list in lists", t + "]\n", "flow collection holds more than"});
  }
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

/// A file a configuration reader must refuse before reading it, and the cause it gives.
struct RefusedFile {
  std::string path;
  std::string cause;
};

/// Makes, in dir, a FIFO and a file one byte over max, and returns them with /dev/zero and the
/// causes a bounded reader gives for them.
inline std::vector<RefusedFile> RefusedFiles(const std::string& dir, std::size_t max) {
  const std::string fifo = dir + "/fifo.yaml";
  ::mkfifo(fifo.c_str(), 0600);
  const std::string big = dir + "/big.yaml";
  std::ofstream(big, std::ios::binary) << std::string(max + 1, '#');
  return {
      {fifo, "open " + fifo + ": not a regular file"},
      {"/dev/zero", "open /dev/zero: not a regular file"},
      {big, "read " + big + ": file too large (more than " + std::to_string(max) + " bytes)"},
  };
}

}  // namespace platform::testing
