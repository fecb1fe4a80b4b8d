#include "pkg/imagename/imagename.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using pkg::imagename::Fault;
using pkg::imagename::kMaxBytes;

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

}  // namespace
