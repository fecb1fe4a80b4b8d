#include "pkg/imagename/imagename.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using pkg::imagename::Fault;
using pkg::imagename::kMaxBytes;
using pkg::imagename::ReleaseSuffix;

TEST(ImageNameTest, WhatANameMayHold) {
  struct Case {
    std::string name;
    std::string fault;  // empty: accepted
  };
  const Case cases[] = {
      {"lumora-immutable-5-amd64-v1.36.0-rel.1", ""},
      {"caf\xc3\xa9 & <co> 'n' spaces", ""},  // the descriptors escape these
      {"..a", ""},
      {std::string(kMaxBytes, 'a'), ""},
      {std::string(kMaxBytes + 1, 'a'), "is longer than 222 bytes"},
      {"", "is empty"},
      {".", "is \".\" or \"..\""},
      {"..", "is \".\" or \"..\""},
      {"a/b", "holds a \"/\""},
      {"../escape", "holds a \"/\""},
      {"a\"b", "holds a double quote"},
      {"a\nb", "holds a control character"},
      {"tab\there", "holds a control character"},
      {std::string("nul\0x", 5), "holds a control character"},
      {"a\x7f", "holds a control character"},
      {"a\xc2\x85", "holds a control character"},  // NEL, a line break to some readers
      {"a\xff", "is not valid UTF-8"},
      {"a\xc0\xaf", "is not valid UTF-8"},  // an overlong "/"
      {"a\xed\xa0\x80", "is not valid UTF-8"},  // a surrogate
      {"a\xe2\x82", "is not valid UTF-8"},  // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(Fault(c.name), c.fault) << c.name;
  // A file name (vmdk-convert's target) is held to the file-name limit instead.
  EXPECT_EQ(Fault(std::string(255, 'a'), 255), "");
  EXPECT_EQ(Fault(std::string(256, 'a'), 255), "is longer than 255 bytes");
}

// The suffix the standard OVA names the release after: after "---", the last piece of a part of
// several pieces; otherwise a last piece of the form letter, letters or digits, dot, digits.
TEST(ImageNameTest, ReleaseSuffix) {
  const struct {
    std::string name;
    std::optional<std::string> want;  // nothing: the format error
  } cases[] = {
      {"lumora-5-amd64-v1.36.0---corvan.1-dev.1", "dev.1"},
      {"node-1.33.1---build.1-fips-rel.3", "rel.3"},
      {"node-1.33.1---build-x---y-z", "x"},  // only the part after the first "---" counts
      {"node---a-", ""},                     // its last piece, even an empty one
      {"node-1.33.1---build.1", "build.1"},  // one piece after "---": the last piece's form decides
      {"node-1.33.1---build", std::nullopt},
      {"ubuntu-2204-amd64-v1.33.1-rel.3", "rel.3"},
      {"node-Rel2.10", "Rel2.10"},
      {"rel.1", "rel.1"},
      {"ubuntu-2204", std::nullopt},
      {"my-node-image", std::nullopt},
      {"node-rel.", std::nullopt},
      {"node-3rel.1", std::nullopt},
      {"node-rel.1a", std::nullopt},
      {"node-re_l.1", std::nullopt},
      {"node-rel..1", std::nullopt},
      {"node-rel.1-", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ReleaseSuffix(c.name);
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << c.name << " gave " << *got;
      EXPECT_EQ(got.error().Message(),
                "metadata name " + c.name + " is not specified in correct format");
    } else {
      EXPECT_EQ(got.value_or("<error>"), *c.want) << c.name;
    }
  }
}

}  // namespace
