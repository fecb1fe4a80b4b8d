// The encoder's output read by other JSON implementations: jq and python3's json module must
// accept every form we write and see the same values in the compact and the indented text.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/gojson/indent.h"
#include "platform/testing/testing.h"
#include "stratolink/oxla25/json/encode.h"
#include "stratolink/oxla25/json/test_types.h"

namespace stratolink::oxla25::json {
namespace {

namespace rt = platform::rtype;
using testing::Inner;
using testing::Rec;

std::string Canonical(const std::string& tool, const std::string& text, const std::string& dir) {
  const std::string path = dir + "/in.json";
  std::ofstream(path, std::ios::binary) << text;
  auto r = platform::testing::RunShell(tool + " < " + path);
  EXPECT_EQ(r.status, 0) << tool << ": " << r.output << "\n" << text;
  return r.output;
}

TEST(Peers, ReadWhatWeWrite) {
  Rec r;
  r.small = -128;
  r.quoted = -9007199254740993;  // beyond a double's integers, but written as a string
  r.list = {1, -2, 2147483647};
  r.arr[0] = -1;
  r.bytes = {0, 1, 254, 255};
  r.inner.emplace(Inner{"ctl\x01\x08\x0c\x1f <&> \xE2\x80\xA8 \xF0\x9F\x98\x80 \xff", 7});
  r.any = rt::Any::Of(rt::List<rt::Any>{rt::Any::Of(1e21), rt::Any::Of(1e-7), rt::Any::Of(std::string("\"q\""))});
  r.by_int.Set(-5, "minus");
  r.by_int.Set(10, "ten");
  r.flag = true;
  r.f64 = 0.1;
  r.f32 = 3.4028235e38f;
  r.text = "t\\";
  r.inners = {Inner{"a", 1}, Inner{"", 0}};

  platform::testing::TempDir dir("peers");
  for (bool html : {true, false}) {
    auto compact = Marshal(r, EncodeOptions{.escape_html = html});
    ASSERT_TRUE(compact) << compact.error().Message();
    std::string indented;
    ASSERT_TRUE(platform::gojson::Indent(indented, *compact, "", "\t"));
    for (const std::string tool : {"jq -S -c .", "python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin), sort_keys=True))'"}) {
      EXPECT_EQ(Canonical(tool, *compact, dir.path()), Canonical(tool, indented, dir.path())) << tool;
    }
  }
  // Python keeps the exact strings: the escapes decode to what was encoded (invalid UTF-8 as U+FFFD).
  auto compact = Marshal(*r.inner);
  auto py = Canonical("python3 -c 'import json,sys; sys.stdout.buffer.write(json.load(sys.stdin)[\"name\"].encode())'",
                      *compact, dir.path());
  EXPECT_EQ(py, "ctl\x01\x08\x0c\x1f <&> \xE2\x80\xA8 \xF0\x9F\x98\x80 \xEF\xBF\xBD");
}

}  // namespace
}  // namespace stratolink::oxla25::json
