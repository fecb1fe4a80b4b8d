/*
 * Runs the XML decoder over documents, mostly from tables, and compares its tokens and errors with
 * expected text. ReadAll pulls tokens until a read fails, Show writes each one in a compact form,
 * and an error other than the plain end is appended after "!", so one string checks tokens, their
 * order and the failure together. Options such as Strict, AutoClose, Entity and CharsetReader are
 * set on a Decoder before its first token is read. Other tests step the decoder by hand to check
 * offsets, saved bytes and the end marker, and small Reader classes supply input that fails,
 * miscounts, is rewritten or comes in pieces.
 */
#include "stratolink/oxla25/xml/decoder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/testing/growth.h"
#include "platform/testing/server_text.h"
#include "stratolink/oxla25/xml/presets.h"

namespace stratolink::oxla25::xml {
namespace {

// Joins namespace and local name with "|", which keeps a resolved name apart from a literal colon:
// type in urn:i shows as "urn:i|type", while a name written ":a" stays ":a". For raw tokens the
// part before the bar is the prefix as written.
std::string NameText(const Name& n) { return n.Space.empty() ? n.Local : n.Space + "|" + n.Local; }

// The text is for comparison only and is not escaped, so it need not be XML again: character data
// stands in square brackets, which shows where one text token ends and the next begins. A
// self-closing tag appears as a start and an end, since the decoder gives two tokens for it.
std::string Show(const Token& t) {
  if (auto* s = std::get_if<StartElement>(&t)) {
    std::string out = "<" + NameText(s->Name);
    for (const auto& a : s->Attr) out += " " + NameText(a.Name) + "=" + a.Value;
    return out + ">";
  }
  if (auto* e = std::get_if<EndElement>(&t)) return "</" + NameText(e->Name) + ">";
  if (auto* c = std::get_if<CharData>(&t)) return "[" + c->Data + "]";
  if (auto* c = std::get_if<Comment>(&t)) return "<!--" + c->Data + "-->";
  if (auto* p = std::get_if<ProcInst>(&t)) return "<?" + p->Target + " " + p->Inst + "?>";
  return "<!" + std::get<Directive>(t).Data + ">";
}

// All tokens up to the end, then the error that ended the read ("" for the plain end).
std::string ReadAll(Decoder& d, bool raw = false, int limit = 1000) {
  // Tokens read before a failure stay in the result, so a row can require that the text ahead of a
  // bad tag was still delivered, as "<a>[\n]!..." does.
  std::string out;
  for (int i = 0; i < limit; ++i) {
    auto t = raw ? d.RawToken() : d.Token();
    if (!t) {
      // The plain end is itself reported as an error, so it has to be told apart here; otherwise
      // every good document would seem to fail.
      if (errors::Is(t.error(), EndOfInput())) return out;
      return out + "!" + t.error().Message();
    }
    out += Show(*t);
  }
  // Reached only after limit tokens without an end. A decoder that stops advancing then gives a
  // failed comparison instead of a test that hangs.
  return out + "!loop";
}

// Strict must be set before the first token is read, so this overload builds the decoder itself. A
// test that needs other options makes its own Decoder and calls the overload above.
std::string ReadAll(std::string_view in, bool strict = true) {
  Decoder d(in);
  d.Strict = strict;
  return ReadAll(d);
}

// Holds views only, so the text has to outlive the row; string literals do. Rows built at run time
// use structs with std::string members instead.
struct Case {
  std::string_view in;
  std::string_view want;
};

TEST(DecoderTest, StrictTokens) {
  // Some rows pin down details that are easy to lose. Both "\r\n" and a lone "\r" become "\n", in
  // text and in attribute values. In "<![CDATA[<&x]]]>" the first of the three brackets is data,
  // giving "<&x]". In the DOCTYPE row a ">" inside quotes or a comment does not end the directive,
  // and the comment is replaced by one space, which after the space already there makes two.
  const Case cases[] = {
      {"<a/>", "<a></a>"},
      {"<a x='1' y=\"2\">t</a>", "<a x=1 y=2>[t]</a>"},
      {"<a>&#x41;&#66;&lt;&gt;&amp;&apos;&quot;</a>", "<a>[AB<>&'\"]</a>"},
      {"a\r\nb", "[a\nb]"},
      {"a\rb\r", "[a\nb\n]"},
      {"<a v='x\r\ny\tz\nw'/>", "<a v=x\ny\tz\nw></a>"},
      {"<![CDATA[<&x]]]>", "[<&x]]"},
      {"<!-- c - d -->", "<!-- c - d -->"},
      {"<!---->", "<!---->"},
      {"<?pi  some data ?>", "<?pi some data ?>"},
      {"<?xml version='1.0' encoding='UTF-8'?><a/>", "<?xml version='1.0' encoding='UTF-8'?><a></a>"},
      {"<?xml encoding=\"Utf-8\"?>", "<?xml encoding=\"Utf-8\"?>"},
      {"<!DOCTYPE a [<!ENTITY e 'x>'> <!-- c> -->]>", "<!DOCTYPE a [<!ENTITY e 'x>'>  ]>"},
      {"<!x <y>>", "<!x <y>>"},
      {"<!x <!y>>", "<!x <!y>>"},
      {"<a>1</a><b/> tail", "<a>[1]</a><b></b>[ tail]"},
      {"<a b = 'c' d='e'/>", "<a b=c d=e></a>"},
      {"<a  ></a  >", "<a></a>"},
      {"<:a/>", "<:a></:a>"},
      {"<a:/>", "<a:></a:>"},
      {"<\xC3\xA9t\xC3\xA9/>", "<\xC3\xA9t\xC3\xA9></\xC3\xA9t\xC3\xA9>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadAll(c.in), c.want) << c.in;
}

TEST(DecoderTest, StrictErrors) {
  const Case cases[] = {
      {"<a>", "<a>!XML syntax error on line 1: unexpected EOF"},
      {"<a>\n\n", "<a>[\n\n]!XML syntax error on line 3: unexpected EOF"},
      {"<a", "!XML syntax error on line 1: unexpected EOF"},
      {"<", "!XML syntax error on line 1: unexpected EOF"},
      {"</>", "!XML syntax error on line 1: expected element name after </"},
      {"</a b>", "!XML syntax error on line 1: invalid characters between </a and >"},
      {"<?>", "!XML syntax error on line 1: expected target name after <?"},
      {"<a>&#1;</a>", "<a>!XML syntax error on line 1: illegal character code U+0001"},
      {"<a>&#xD800;</a>", "<a>!XML syntax error on line 1: illegal character code U+D800"},
      {"<a>&#x110000;</a>", "<a>!XML syntax error on line 1: invalid character entity &#x110000;"},
      {"<a>&foo;</a>", "<a>!XML syntax error on line 1: invalid character entity &foo;"},
      {"<a>&foo </a>", "<a>!XML syntax error on line 1: invalid character entity &foo (no semicolon)"},
      {"<a>& b</a>", "<a>!XML syntax error on line 1: invalid character entity & (no semicolon)"},
      {"<a>&#;</a>", "<a>!XML syntax error on line 1: invalid character entity &#;"},
      {"<a>]]></a>", "<a>!XML syntax error on line 1: unescaped ]]> not in CDATA section"},
      {"<a v='<'/>", "!XML syntax error on line 1: unescaped < inside quoted string"},
      {"<a>\xFF</a>", "<a>!XML syntax error on line 1: invalid UTF-8"},
      {"<a>\x01</a>", "<a>!XML syntax error on line 1: illegal character code U+0001"},
      {"<a>\xEF\xBF\xBE</a>", "<a>!XML syntax error on line 1: illegal character code U+FFFE"},
      {"<!-- a -- b -->", "!XML syntax error on line 1: invalid sequence \"--\" not allowed in comments"},
      {"<!-a>", "!XML syntax error on line 1: invalid sequence <!- not part of <!--"},
      {"<![CDAT[x]]>", "!XML syntax error on line 1: invalid <![ sequence"},
      {"<![CDATA[x", "!XML syntax error on line 1: unexpected EOF in CDATA section"},
      {"<!-- x", "!XML syntax error on line 1: unexpected EOF"},
      {"<!DOCTYPE x", "!XML syntax error on line 1: unexpected EOF"},
      {"<a/b>", "!XML syntax error on line 1: expected /> in element"},
      {"<a =''/>", "!XML syntax error on line 1: expected attribute name in element"},
      {"<a b/>", "!XML syntax error on line 1: attribute name without = in element"},
      {"<a b=c/>", "!XML syntax error on line 1: unquoted or missing attribute value in element"},
      {"<a b='c/><d>", "!XML syntax error on line 1: unescaped < inside quoted string"},
      {"<a b='c", "!XML syntax error on line 1: unexpected EOF"},
      {"<1a/>", "!XML syntax error on line 1: invalid XML name: 1a"},
      {"<a:b:c/>", "!XML syntax error on line 1: expected element name after <"},
      {"<a x:y:z='1'/>", "!XML syntax error on line 1: expected attribute name in element"},
      {"<a></a:b:c>", "<a>!XML syntax error on line 1: expected element name after </"},
      {"<a>\n</b>", "<a>[\n]!XML syntax error on line 2: element <a> closed by </b>"},
      {"<x:a></y:a>", "<x|a>!XML syntax error on line 1: element <a> in space x closed by </a> in space y"},
      {"<x:a></a>", "<x|a>!XML syntax error on line 1: element <a> in space x closed by </a> in space \"\""},
      {"</a>", "!XML syntax error on line 1: unexpected end element </a>"},
      {"<?xml version=\"1.1\"?>", "!xml: unsupported version \"1.1\"; only version 1.0 is supported"},
      {"<?xml version='1.0' encoding='latin1'?>",
       "!xml: encoding \"latin1\" declared but Decoder.CharsetReader is nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadAll(c.in), c.want) << c.in;
}

// What a server sent, shown in an error: quoted where it is not printable and cut to 256 bytes
// however long it is, by every error that names a name, a prefix, an entity or a declared
// version or encoding of the input. (A name holds no control character: those names are
// printable, and shown as they are, cut.)
TEST(DecoderTest, AServersTextInAnErrorIsQuotedAndCut) {
  using platform::testing::HugeNameShown;
  using platform::testing::HugeShown;
  const std::string& huge = platform::testing::kHugeServerText;
  const std::string& name = platform::testing::kHugeServerName;
  using Hook = Decoder::CharsetReaderFunc;
  // Fails to open any charset, so the row can check that the hook's own message follows the cut
  // name of the charset.
  const Hook fails = [](std::string_view,
                        std::unique_ptr<Reader>) -> errors::Result<std::unique_ptr<Reader>> {
    return errors::Fail(errors::New("no such charset"));
  };
  // Reports success but hands back a null reader, which the decoder has to turn into an error of
  // its own.
  const Hook gives_none = [](std::string_view,
                             std::unique_ptr<Reader>) -> errors::Result<std::unique_ptr<Reader>> {
    return std::unique_ptr<Reader>();
  };
  // An empty charsets member leaves the decoder without a hook, which is what the "is nil" row
  // relies on. The cut counts bytes, not characters: in the row for a bad name, C takes 1 byte,
  // U+009B takes 2 in UTF-8 and 253 N's follow, 256 in all. The entity row has "&" plus 255 N's
  // before the cut.
  struct Row {
    const char* what;
    std::string in;
    std::string error;
    Hook charsets = {};
  } rows[] = {
      {"a declared version", "<?xml version=\"" + huge + "\"?><a/>",
       "xml: unsupported version " + HugeShown() + "; only version 1.0 is supported"},
      {"a declared encoding", "<?xml version=\"1.0\" encoding=\"" + huge + "\"?><a/>",
       "xml: encoding " + HugeShown() + " declared but Decoder.CharsetReader is nil"},
      {"a declared encoding the hook cannot open", "<?xml encoding=\"" + huge + "\"?><a/>",
       "xml: opening charset " + HugeShown() + ": no such charset", fails},
      {"a declared encoding the hook gives no reader for", "<?xml encoding=\"" + huge + "\"?><a/>",
       "CharsetReader returned a nil Reader for charset " + HugeShown(), gives_none},
      {"a name that is no XML name", "<C\u009b" + name + "/>",
       "XML syntax error on line 1: invalid XML name: \"C\\u009b" + std::string(253, 'N') +
           "\"... (199747 more bytes)"},
      {"an element closed by another", "<" + name + "></b>",
       "XML syntax error on line 1: element <" + HugeNameShown() + "> closed by </b>"},
      {"an element closing another", "<b></" + name + ">",
       "XML syntax error on line 1: element <b> closed by </" + HugeNameShown() + ">"},
      {"an end element without start", "</" + name + ">",
       "XML syntax error on line 1: unexpected end element </" + HugeNameShown() + ">"},
      {"an end element with more in it", "<" + name + "></" + name + " x>",
       "XML syntax error on line 1: invalid characters between </" + HugeNameShown() + " and >"},
      {"an element's prefix closed by another", "<" + name + ":a></y:a>",
       "XML syntax error on line 1: element <a> in space " + HugeNameShown() +
           " closed by </a> in space y"},
      {"an element's prefix closing another", "<y:a></" + name + ":a>",
       "XML syntax error on line 1: element <a> in space y closed by </a> in space " +
           HugeNameShown()},
      {"an attribute given twice", "<a " + name + "='1' " + name + "='2'/>",
       "XML syntax error on line 1: attribute " + HugeNameShown() + " given twice in element <a>"},
      {"an element with an attribute given twice", "<" + name + " b='1' b='2'/>",
       "XML syntax error on line 1: attribute b given twice in element <" + HugeNameShown() + ">"},
      {"an entity nobody knows", "<a>&" + name + ";</a>",
       "XML syntax error on line 1: invalid character entity &" + std::string(255, 'N') +
           "... (199746 more bytes)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Decoder d(row.in);
    // Has to come before the first token, because the hook is consulted while the declaration at
    // the head of the document is read.
    d.CharsetReader = row.charsets;
    std::string error;
    // Tokens are thrown away, as printing names this long would bury the error. If the read
    // reaches the plain end, error stays empty and the comparison below fails.
    for (;;) {
      auto t = d.Token();
      if (!t) {
        if (!errors::Is(t.error(), EndOfInput())) error = t.error().Message();
        break;
      }
    }
    EXPECT_EQ(error, row.error);
  }
}

// An attribute given twice, as written or through two prefixes of one namespace, is not well
// formed: strict reading ends there, raw tokens too, however many attributes the tag has.
TEST(DecoderTest, AnAttributeGivenTwice) {
  std::string many = "<a";
  // Forty attributes make the tag long enough to exercise the check beyond a handful of names. The
  // repeat of a37 comes last, so it has to be found among many names already seen.
  for (int i = 0; i < 40; ++i) many += fmt::format(" a{}='{}'", i, i);
  // Copied before "/>" is added to many, so the two tags differ only in the repeated attribute:
  // this one must fail and the other must pass.
  const std::string repeated_late = many + " a37='again'/>";
  many += "/>";
  // Raw tokens do not resolve prefixes, so x:b and y:b bound to one namespace are a repeat for
  // Token but two different names for RawToken; such rows fill raw. A name repeated exactly as
  // written fails both ways, and raw is left empty.
  struct Row {
    std::string in, want, raw = {};  // raw: what raw tokens give, when it differs
  } rows[] = {
      {"<a b='1' b='2'/>", "!XML syntax error on line 1: attribute b given twice in element <a>"},
      {"<p:a x:b='1' c='' x:b='2'/>", "!XML syntax error on line 1: attribute x:b given twice in element <p:a>"},
      {"<a xmlns:x='u' xmlns:x='v'/>", "!XML syntax error on line 1: attribute xmlns:x given twice in element <a>"},
      {"<r>\n<a xmlns:x='u' xmlns:y='u' x:b='1' y:b='2'/></r>",
       "<r>[\n]!XML syntax error on line 2: attribute y:b given twice in element <a>",
       "<r>[\n]<a xmlns|x=u xmlns|y=u x|b=1 y|b=2></a></r>"},
      {"<a xmlns:x='u' xmlns:y='v' x:b='1' y:b='2' b='3'/>", "<a xmlns|x=u xmlns|y=v u|b=1 v|b=2 b=3></a>",
       "<a xmlns|x=u xmlns|y=v x|b=1 y|b=2 b=3></a>"},
      {"<a xml:b='1' xmlns:x='http://www.w3.org/XML/1998/namespace' x:b='2'/>",
       "!XML syntax error on line 1: attribute x:b given twice in element <a>",
       "<a xml|b=1 xmlns|x=http://www.w3.org/XML/1998/namespace x|b=2></a>"},
      {repeated_late, "!XML syntax error on line 1: attribute a37 given twice in element <a>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(ReadAll(r.in), r.want);
    Decoder raw(r.in);
    // A second decoder is needed because the first read has used up its input. An empty raw falls
    // back to want.
    EXPECT_EQ(ReadAll(raw, true), r.raw.empty() ? r.want : r.raw);
  }
  // The tag with forty different attributes must give no error; its names and values hold no "!",
  // so finding one could only mean a failure.
  EXPECT_EQ(ReadAll(many).find('!'), std::string::npos);
  // The lenient rules take what HTML-like input holds.
  EXPECT_EQ(ReadAll("<a b='1' b='2'/>", false), "<a b=1 b=2></a>");
  // A tag of many attributes is checked in time that grows with their number, not its square.
  std::string tag;
  EXPECT_TRUE(platform::testing::GrowsLinearly(
      5000,
      [&](int n) {
        // Rebuilds the shared tag for size n, which the second callback then reads. Every
        // attribute has the prefix p, so the comparison of resolved names has as much to do as
        // that of the names as written.
        tag = "<a xmlns:p='u'";
        for (int i = 0; i < n; ++i) tag += fmt::format(" p:a{}=''", i);
        tag += "/>";
      },
      [&] {
        Decoder d(tag);
        // The largest possible bound keeps the limit on decoded values from ending the read early,
        // which would leave nothing worth timing.
        d.MaxValueBytes = SIZE_MAX;
        EXPECT_TRUE(d.Token());
      }));
}

TEST(DecoderTest, LenientMode) {
  // Unknown or malformed references stay in the text as written. An attribute without a value gets
  // its own name as value. In "<a>x</b></a>" the stray </b> first closes <a>, and only then, with
  // nothing left open, becomes an error. An element from the auto-close list ends at once, yet an
  // explicit </br> right after it does not yield a second end.
  const Case cases[] = {
      {"<a>&foo;&bar &#zz;</a>", "<a>[&foo;&bar &#zz;]</a>"},
      {"<a b c=d e=x:y-z_0/>", "<a b=b c=d e=x:y-z_0></a>"},
      {"<a><b></a>", "<a><b></b></a>"},
      {"<a>x</b></a>", "<a>[x]</a>!XML syntax error on line 1: unexpected end element </b>"},
      {"<p>x<br>y</p>", "<p>[x]<br></br>[y]</p>"},
      {"<p><BR/>y</p>", "<p><BR></BR>[y]</p>"},
      {"<p><br></br></p>", "<p><br></br></p>"},
      {"<a>&nbsp;&euro;</a>", "<a>[\xC2\xA0\xE2\x82\xAC]</a>"},
  };
  for (const auto& c : cases) {
    Decoder d(c.in);
    d.Strict = false;
    d.AutoClose.assign(HTMLAutoCloseList.begin(), HTMLAutoCloseList.end());
    d.Entity = HTMLEntities();
    EXPECT_EQ(ReadAll(d), c.want) << c.in;
  }
}

TEST(DecoderTest, Namespaces) {
  // An undeclared prefix is kept as the namespace, as with xsi in the second row. Bindings end
  // with their element: p means u2 only inside p:b, so the p:c after it is in u1 again, and p:d
  // outside the root has just the bare prefix. xmlns='' undoes an inherited default, and the
  // default does not apply to attributes without a prefix.
  const Case cases[] = {
      {"<e xmlns:xsi='urn:i'><v xsi:type='t'/></e>", "<e xmlns|xsi=urn:i><v urn:i|type=t></v></e>"},
      {"<e><v xsi:type='t'/></e>", "<e><v xsi|type=t></v></e>"},
      {"<a xmlns='urn:d'><b/><c xmlns=''/></a><d/>",
       "<urn:d|a xmlns=urn:d><urn:d|b></urn:d|b><c xmlns=></c></urn:d|a><d></d>"},
      {"<p:a xmlns:p='u1'><p:b xmlns:p='u2'/><p:c/></p:a><p:d/>",
       "<u1|a xmlns|p=u1><u2|b xmlns|p=u2></u2|b><u1|c></u1|c></u1|a><p|d></p|d>"},
      {"<a xml:lang='en' b='1'/>",
       "<a http://www.w3.org/XML/1998/namespace|lang=en b=1></a>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadAll(c.in), c.want) << c.in;

  Decoder d("<a><b xmlns='urn:x'/></a>");
  // DefaultSpace serves elements that no xmlns covers. The declaration on b overrides it there,
  // and the closing a gets it again, so start and end still agree.
  d.DefaultSpace = "urn:def";
  EXPECT_EQ(ReadAll(d), "<urn:def|a><urn:x|b xmlns=urn:x></urn:x|b></urn:def|a>");
}

TEST(DecoderTest, RawTokenKeepsNamesAndSkipsChecks) {
  // The same input would be an error from Token, since </b> does not close p:a. Raw reading
  // neither matches ends to starts nor replaces the prefix p by its namespace u.
  Decoder d("<p:a xmlns:p='u'></b>");
  EXPECT_EQ(ReadAll(d, true), "<p|a xmlns|p=u></b>");
  Decoder u("<a/>");
  // A non-zero depth puts the decoder in the state it has during an UnmarshalXML call, where
  // RawToken must refuse; a raw read would go past the checks that keep nesting in step.
  u.unmarshalDepth = 1;
  auto t = u.RawToken();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "xml: cannot use RawToken from UnmarshalXML method");
}

TEST(DecoderTest, ErrorsAreSticky) {
  Decoder d("<a></b><c/>");
  ASSERT_TRUE(d.Token());
  auto e1 = d.Token();
  ASSERT_FALSE(e1);
  // The failure must be reachable as a SyntaxError, because callers read the message and the line
  // as separate fields instead of parsing the text.
  const auto* se = errors::As<SyntaxError>(e1.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Msg, "element <a> closed by </b>");
  EXPECT_EQ(se->Line, 1);
  // Once failed, the decoder stays failed: the <c/> still in the input must not come out, and each
  // later call gives the same error again, RawToken included.
  for (int i = 0; i < 2; ++i) {
    auto e = d.Token();
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error() == e1.error());
  }
  auto r = d.RawToken();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == e1.error());
}

class FailingReader : public Reader {
 public:
  errors::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Only the first read yields a byte. The failure therefore comes just after "<", where a plain
    // end of input would have been reported as a syntax error.
    if (calls_++ == 0) {
      buf[0] = '<';
      return std::min<std::size_t>(n, 1);
    }
    return errors::Fail(errors::New("disk on fire"));
  }
  int calls_ = 0;
};

TEST(DecoderTest, InputErrorPassesUnchanged) {
  Decoder d(std::make_unique<FailingReader>());
  auto t = d.Token();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "disk on fire");
  // An input failure must not be dressed up as a syntax error, or callers would blame the document
  // for a fault of the transport.
  EXPECT_EQ(errors::As<SyntaxError>(t.error()), nullptr);
}

// A reader claiming more bytes than it was asked for is an input error, not bytes to read.
TEST(DecoderTest, ReaderClaimingTooMuchFails) {
  class Liar : public Reader {
   public:
    errors::Result<std::size_t> Read(char* buf, std::size_t n) override {
      buf[0] = '<';
      return n + 100;
    }
  };
  Decoder d(std::make_unique<Liar>());
  auto t = d.Token();
  ASSERT_FALSE(t);
  // The decoder asks for 65536 bytes at a time, so 100 more make 65636. The expected text depends
  // on that request size and has to change with it.
  EXPECT_EQ(t.error().Message(), "xml: read of 65536 bytes gave 65636");
}

TEST(DecoderTest, InputOffsetAndPos) {
  Decoder d("<a>\nxy<b/></a>");
  ASSERT_TRUE(d.Token());
  EXPECT_EQ(d.InputOffset(), 3);
  EXPECT_EQ(d.InputPos(), std::make_pair(1, 4));
  ASSERT_TRUE(d.Token());  // "\nxy": the '<' after it is pushed back, not counted
  EXPECT_EQ(d.InputOffset(), 6);
  EXPECT_EQ(d.InputPos(), std::make_pair(2, 3));
}

TEST(DecoderTest, CharsetHook) {
  // A hook that turns every 'Q' into 'a', seeing the bytes buffered after the declaration too.
  class Swap : public Reader {
   public:
    explicit Swap(std::unique_ptr<Reader> in) : in_(std::move(in)) {}
    errors::Result<std::size_t> Read(char* buf, std::size_t n) override {
      // Only the *r bytes actually delivered are changed, and an error passes through untouched.
      // Swapping one byte for another keeps the count right.
      auto r = in_->Read(buf, n);
      if (r)
        for (std::size_t i = 0; i < *r; ++i)
          if (buf[i] == 'Q') buf[i] = 'a';
      return r;
    }
    std::unique_ptr<Reader> in_;
  };
  std::string seen;
  Decoder d("<?xml version='1.0' encoding=\"q-8\"?><Q>Q</Q>");
  d.CharsetReader = [&](std::string_view cs, std::unique_ptr<Reader> in)
      -> errors::Result<std::unique_ptr<Reader>> {
    // Copies the name into a string of the test's own, so it can be checked after the hook has
    // returned.
    seen = cs;
    return std::make_unique<Swap>(std::move(in));
  };
  EXPECT_EQ(ReadAll(d), "<?xml version='1.0' encoding=\"q-8\"?><a>[a]</a>");
  EXPECT_EQ(seen, "q-8");

  Decoder f("<?xml encoding='q'?>");
  // Kept in a variable so the test can check that the wrapped error still leads back to this one
  // through errors::Is, not just that the text matches.
  auto cause = errors::New("no such charset");
  f.CharsetReader = [&](std::string_view, std::unique_ptr<Reader>)
      -> errors::Result<std::unique_ptr<Reader>> { return errors::Fail(cause); };
  auto t = f.Token();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "xml: opening charset \"q\": no such charset");
  EXPECT_TRUE(errors::Is(t.error(), cause));

  Decoder n("<?xml encoding='q'?>");
  n.CharsetReader = [](std::string_view, std::unique_ptr<Reader>)
      -> errors::Result<std::unique_ptr<Reader>> { return std::unique_ptr<Reader>(); };
  t = n.Token();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "CharsetReader returned a nil Reader for charset q");
}

TEST(DecoderTest, EndOfInputMarker) {
  Decoder d("<r xmlns:p='u'><p:a xmlns:q='v'><q:b/></p:a><p:c/></r>");
  ASSERT_TRUE(d.Token());  // <r>
  ASSERT_TRUE(d.Token());  // <a>
  // The mark belongs to the innermost open element, a. Reading then ends right after </p:a> as if
  // the input were over, although p:c and </r> still follow.
  d.pushEOF();
  EXPECT_EQ(ReadAll(d), "<v|b></v|b></u|a>");
  // The first pop removes the mark and reports that there was one; the second finds none and
  // returns false. After that reading goes on, and p is still bound to u because r is still open.
  EXPECT_TRUE(d.popEOF());
  EXPECT_FALSE(d.popEOF());
  EXPECT_EQ(ReadAll(d), "<u|c></u|c></r>");
}

TEST(DecoderTest, SaveBufferHoldsExactlyTheBytesConsumed) {
  Decoder d("<a>x<b/>y\n</a>");
  ASSERT_TRUE(d.Token());
  std::string saved;
  // Saving starts after "<a>" has been consumed, so those 3 bytes are never part of saved, which
  // is why the offset check further down adds them.
  d.startSaving(&saved);
  ASSERT_TRUE(d.Token());  // x, with the '<' after it pushed back
  EXPECT_EQ(saved, "x");
  ASSERT_TRUE(d.Token());
  // The end of <b/> is made up by the decoder and uses no input, so the two tokens together add
  // only the four bytes "<b/>".
  ASSERT_TRUE(d.Token());
  EXPECT_EQ(saved, "x<b/>");
  ASSERT_TRUE(d.Token());
  EXPECT_EQ(saved, "x<b/>y\n");
  // Ties the two counts together: 3 bytes before saving began and 7 saved since, so the offset is
  // 10. A pushed-back "<" counted in one but not in the other would break this.
  EXPECT_EQ(static_cast<std::size_t>(d.InputOffset()), 3 + saved.size());
  d.stopSaving();
  ASSERT_TRUE(d.Token());
  EXPECT_EQ(saved, "x<b/>y\n");
}

TEST(DecoderTest, DeepNestingAndLongText) {
  // With this many open elements, handling that recursed once per level could run out of stack.
  // The megabyte of text in the middle must come as one token, which makes 200001 with the starts
  // and ends.
  constexpr int kDepth = 100000;
  std::string in;
  for (int i = 0; i < kDepth; ++i) in += "<a>";
  in += std::string(1 << 20, 'x');
  for (int i = 0; i < kDepth; ++i) in += "</a>";
  Decoder d(in);
  int n = 0;
  for (;;) {
    auto t = d.Token();
    if (!t) {
      EXPECT_TRUE(errors::Is(t.error(), EndOfInput())) << t.error().Message();
      break;
    }
    ++n;
  }
  EXPECT_EQ(n, 2 * kDepth + 1);
}

// Each level of nesting keeps an entry and a name, each namespace prefix its binding, each
// attribute of a start tag its place in lists kept for reuse; with a bound, deep nesting, many
// prefixes or a start tag of many attributes fail at it (also where they are only skipped), while
// any number of elements side by side, each with a few attributes and the same prefix, costs one
// level, one binding and a few places.
TEST(DecoderTest, NestingAndAttributesCountAgainstTheBoundOfWhatDecodingKeeps) {
  constexpr std::size_t kBound = 10000;
  auto nested = [](int depth) {
    std::string in;
    for (int i = 0; i < depth; ++i) in += "<a>";
    for (int i = 0; i < depth; ++i) in += "</a>";
    return in;
  };
  std::string flat = "<r>";
  for (int i = 0; i < 100000; ++i) flat += "<a x='1' xmlns:p='u' p:y='2'/>";
  flat += "</r>";
  std::string attributes = "<r";
  // The names a0 to a999 add up to only 3890 bytes and the values are empty, so the bound of 10000
  // is passed only if the places kept for the attributes are counted too.
  for (int i = 0; i < 1000; ++i) attributes += " a" + std::to_string(i) + "=''";
  attributes += "/>";
  std::string prefixes = "<r>";
  // The elements stand side by side and each is closed at once, so the row fails only if a new
  // prefix goes on costing after its element has ended. The flat document uses one prefix
  // throughout and must pass.
  for (int i = 0; i < 1000; ++i) prefixes += "<a xmlns:p" + std::to_string(i) + "='u'/>";
  prefixes += "</r>";
  // Spells out the value of kBound, so the two have to be changed together.
  const std::string past = "xml: decoded values exceed 10000 bytes";
  struct Row {
    std::string name, in;
    std::size_t bound;
    std::string want;  // the error ending the read; empty: the plain end
  } rows[] = {
      {"shallow", nested(10), kBound, ""},
      {"deep", nested(1000), kBound, past},
      {"deep without a bound", nested(1000), 0, ""},
      {"many side by side", flat, kBound, ""},
      {"many attributes", attributes, kBound, past},
      {"many attributes without a bound", attributes, 0, ""},
      {"many prefixes", prefixes, kBound, past},
  };
  for (const auto& r : rows) {
    for (bool skip : {false, true}) {
      SCOPED_TRACE(r.name + (skip ? ", skipped" : ""));
      Decoder d(r.in);
      d.MaxValueBytes = r.bound;
      std::string got;
      for (;;) {
        auto t = d.Token();
        if (!t) {
          if (!errors::Is(t.error(), EndOfInput())) got = t.error().Message();
          break;
        }
        // Skip reads up to the end tag matching the start just returned. Each row has a single
        // root, so the first call covers the rest of the document, and a bound passed inside it
        // has to come back through Skip's own result.
        if (skip && std::holds_alternative<StartElement>(*t))
          if (auto st = d.Skip(); !st) {
            got = st.error().Message();
            break;
          }
      }
      EXPECT_EQ(got, r.want);
    }
  }
}

// Every prefix and thousands of byte mutations of a small document end in tokens and then the
// end of input or an error; nothing loops or reads out of bounds.
TEST(DecoderTest, TruncatedAndMutatedInput) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!DOCTYPE x [<!-- c -->]>"
      "<s:Envelope xmlns:s='urn:e' xmlns:xsi='urn:i'><s:Body a=\"&amp;&#x41;\">"
      "<v xsi:type='xsd:int'>1&lt;2</v><![CDATA[]]]]><!-- n --><e/></s:Body></s:Envelope>";
  auto run = [](std::string_view in, bool strict) {
    Decoder d(in);
    d.Strict = strict;
    if (!strict) {
      d.AutoClose = {"e"};
      d.Entity = {{"x", "&y;"}};
    }
    // A token either uses at least one byte or is the made-up end of a start tag that used
    // several, so a decoder that advances stops before this many calls. The extra two leave room
    // for the empty input.
    for (std::size_t i = 0; i <= in.size() + 2; ++i)
      if (!d.Token()) return;
    ADD_FAILURE() << "no end: " << in;
  };
  for (std::size_t n = 0; n <= doc.size(); ++n) {
    run(doc.substr(0, n), true);
    run(doc.substr(0, n), false);
  }
  std::uint32_t seed = 12345;
  // A fixed seed and arithmetic that wraps at 32 bits give the same mutations on each run, so a
  // failure can be repeated. The shift drops the lowest bits, which repeat after few steps in such
  // a generator. The comma makes the shifted value the one returned.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  const char alphabet[] = "<>/&;#x'\"=!-[]?:\r\n \xFF\xC3";
  for (int i = 0; i < 4000; ++i) {
    std::string m = doc;
    // Makes one to four edits, each overwriting a byte, erasing up to eight or inserting one. The
    // alphabet favours bytes that mean something in markup, plus two that break UTF-8; sizeof
    // minus 1 leaves out the closing zero byte.
    for (int k = 0, edits = 1 + next() % 4; k < edits; ++k) {
      std::size_t at = next() % m.size();
      switch (next() % 3) {
        case 0: m[at] = alphabet[next() % (sizeof(alphabet) - 1)]; break;
        case 1: m.erase(at, 1 + next() % 8); break;
        default: m.insert(at, 1, alphabet[next() % (sizeof(alphabet) - 1)]);
      }
      // The next edit takes a remainder by m.size(), which would divide by zero on an empty
      // string.
      if (m.empty()) m = "<";
    }
    run(m, i % 2 == 0);
  }
}

// Hands out the input a few bytes per read, so tokens straddle the ends of reads.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  errors::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // The smallest of the room offered, the chunk size and what is left. Once the data is used up
    // this is 0, which tells the decoder that the input has ended.
    std::size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Tokens, errors, offsets, lines and saved bytes do not depend on how the input arrives.
TEST(DecoderTest, InputInSmallReadsReadsAlike) {
  std::string big = "<r xmlns:p='urn:p'>";
  // The filler of i % 97 letters gives the items different lengths, so read ends fall at different
  // places within tags, references, "\r\n" pairs and CDATA marks.
  for (int i = 0; i < 3000; ++i)
    big += fmt::format("<p:item{} key='v{}&amp;&#x41;\r\nx' other=\"{}\">text {}\r\n&lt;&gt;<![CDATA[c]]>\n</p:item{}>",
                       i, i, std::string(i % 97, 'y'), i, i);
  big += "</r>";
  const std::string docs[] = {
      "<a x='1' y=\"2\">t</a>",
      "a\r\nb\r",
      "<![CDATA[<&x]]]>",
      "<?xml version='1.0' encoding='UTF-8'?><a/><!-- c - d --><!DOCTYPE a [<!ENTITY e 'x>'> <!-- c> -->]>",
      "<a>&#x41;&#66;&lt;&foo;</a>",
      "<a>\n</b>",
      "<x:a></y:a>",
      "<a b='c",
      "<1a/>",
      "<a v='x\r\ny\tz\nw'/><b>]]></b>",
      "<a>x\xFF</a>",
      "<a v='y\x01'/>",
      "<a>\xEF\xBF\xBE</a>",
      "<a>\xC3\xA9t\xC3\xA9 &amp; \xC3</a>",
      big,
      big.substr(0, big.size() / 2 + 13),
  };
  // Everything a caller can observe after a full read. A byte counted twice or lost where two
  // reads meet would show in the offset or the saved text even when the tokens look right.
  struct Seen {
    std::string tokens;
    std::int64_t offset;
    std::pair<int, int> pos;
    std::string saved;
  };
  auto read = [](Decoder& d) {
    Seen s;
    d.startSaving(&s.saved);
    // The large document has a start and an end for each of 3000 items, over 6000 tokens, so the
    // default limit of 1000 would cut both reads short and hide whatever differs later on.
    s.tokens = ReadAll(d, false, 1 << 20);
    s.offset = d.InputOffset();
    s.pos = d.InputPos();
    return s;
  };
  for (const auto& doc : docs) {
    Decoder whole(doc);
    const Seen want = read(whole);
    // Chunks of 1 split every sequence longer than a byte, the larger ones only some. The
    // reference decoder has the whole text at hand from the start.
    for (std::size_t chunk : {1, 2, 3, 7, 64, 4093}) {
      Decoder d(std::make_unique<ChunkReader>(doc, chunk));
      const Seen got = read(d);
      EXPECT_EQ(got.tokens, want.tokens) << chunk << ": " << doc.substr(0, 60);
      EXPECT_EQ(got.offset, want.offset) << chunk << ": " << doc.substr(0, 60);
      EXPECT_EQ(got.pos, want.pos) << chunk << ": " << doc.substr(0, 60);
      EXPECT_EQ(got.saved, want.saved) << chunk << ": " << doc.substr(0, 60);
    }
  }
}

TEST(PresetsTest, EntityTableIsComplete) {
  auto m = HTMLEntities();
  // The count catches an entry dropped or added by mistake; the three samples check that values
  // are UTF-8 text, as in CE A9 for U+03A9, the capital omega.
  EXPECT_EQ(m.size(), 252u);
  EXPECT_EQ(m["nbsp"], "\xC2\xA0");
  EXPECT_EQ(m["euro"], "\xE2\x82\xAC");
  EXPECT_EQ(m["Omega"], "\xCE\xA9");
}



// A reader that reports its end with the end-of-input error rather than with a count of 0.
class EndErrorReader : public Reader {
 public:
  explicit EndErrorReader(std::string data) : data_(std::move(data)) {}
  errors::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Checked before copying, so data still left is delivered first and the error comes on a read
    // of its own.
    if (pos_ == data_.size()) return errors::Fail(EndOfInput());
    const std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// The end-of-input error from the reader ends the input as a count of 0 does: a document cut
// short is still an error, and the text before the end is still a token.
TEST(DecoderTest, ReaderEndingWithTheEndErrorIsTheEndOfInput) {
  // The inputs stop in text, in a start tag, in an end tag, between tokens, in a comment, in an
  // attribute value and after a complete element. The expected text comes from decoding the same
  // string directly, so the test asks for agreement, not for particular messages.
  for (const std::string in : {"<a>text", "<a", "<a>text</a", "<a>", "<!-- c", "<a b='1", "<a/>tail"}) {
    Decoder d(std::make_unique<EndErrorReader>(in));
    EXPECT_EQ(ReadAll(d), ReadAll(in)) << in;
  }
}

}  // namespace
}  // namespace stratolink::oxla25::xml
