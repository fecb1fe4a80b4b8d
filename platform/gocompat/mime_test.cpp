/*
 * Feeds ParseMediaType a table of header texts and compares the type and parameters, or the error
 * message. The rows cover letter case, white space, quoted values, trailing semicolons and each
 * way the type or a parameter can be malformed.
 */
#include "platform/gocompat/mime.h"

#include <gtest/gtest.h>

namespace platform::gocompat {
namespace {

// In the row with the quoted a, the backslash before the quote is dropped, while the one before t
// stays, because t is not one of the special characters a backslash escapes. A single trailing
// semicolon passes, but a second one is an invalid parameter.
TEST(ParseMediaType, TypesParametersAndErrors) {
  struct Case {
    std::string_view text;
    std::string type;
    std::map<std::string, std::string> params;
    // Empty when the text must parse. In the other rows type and params are left empty and are not
    // compared.
    std::string error;
  } cases[] = {
      {"application/json", "application/json", {}, ""},
      {" Application/JSON ; Charset=UTF-8", "application/json", {{"charset", "UTF-8"}}, ""},
      {"text/xml; charset=\"utf-8\"", "text/xml", {{"charset", "utf-8"}}, ""},
      {"text/plain; a=\"q\\\"uo\\ted\"; b=2", "text/plain", {{"a", "q\"uo\\ted"}, {"b", "2"}}, ""},
      {"application/json;", "application/json", {}, ""},
      {"application/json; ", "application/json", {}, ""},
      {"form-data", "form-data", {}, ""},
      {"", "", {}, "mime: no media type"},
      {"; charset=utf-8", "", {}, "mime: no media type"},
      {"/json", "", {}, "mime: no media type"},
      {"application json", "", {}, "mime: expected slash after first token"},
      {"application/", "", {}, "mime: expected token after slash"},
      {"application/json/x", "", {}, "mime: unexpected content after media subtype"},
      {"application/json; charset", "", {}, "mime: invalid media parameter"},
      {"application/json; charset=", "", {}, "mime: invalid media parameter"},
      {"application/json; charset=\"unterminated", "", {}, "mime: invalid media parameter"},
      {"application/json; charset=\"a\nb\"", "", {}, "mime: invalid media parameter"},
      {"application/json;;", "", {}, "mime: invalid media parameter"},
      {"application/json; a=1; A=2", "", {}, "mime: duplicate parameter name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = ParseMediaType(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->type, c.type);
    EXPECT_EQ(got->params, c.params);
  }
}

}  // namespace
}  // namespace platform::gocompat
