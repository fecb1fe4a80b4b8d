/*
 * Checks installing and removing the provider, and how the tee reader copies, closes and passes
 * errors on. The fakes record what reaches them, and the tests compare that with what the caller
 * got. The provider is process-wide, so the test that installs one removes it at the end.
 */
#include "stratolink/oxla25/debug/debug.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace stratolink::oxla25::debug {
namespace {

struct Sink : WriteCloser {
  std::string data;
  int closes = 0;
  // When set, Write fails before appending, so data stays empty.
  bool fail = false;
  errors::Status Write(std::string_view d) override {
    if (fail) return errors::Fail(errors::New("disk full"));
    data += d;
    return {};
  }
  errors::Status Close() override {
    ++closes;
    return {};
  }
};

struct OneSink : Provider {
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::string asked;
  errors::Result<std::shared_ptr<WriteCloser>> NewFile(std::string_view name) override {
    asked = name;
    // The same sink on each call, so a test can compare pointers and inspect it later.
    return std::shared_ptr<WriteCloser>(sink);
  }
};

struct NoSink : Provider {
  errors::Result<std::shared_ptr<WriteCloser>> NewFile(std::string_view) override {
    // A successful result that holds null, unlike an error: the free NewFile has to check for it
    // separately.
    return std::shared_ptr<WriteCloser>();
  }
};

TEST(Provider, InstalledRemovedAndAskedByName) {
  SetProvider(nullptr);
  EXPECT_FALSE(Enabled());
  EXPECT_FALSE(NewFile("1-0001.req.headers"));
  auto p = std::make_shared<OneSink>();
  SetProvider(p);
  EXPECT_TRUE(Enabled());
  auto f = NewFile("1-0001.req.headers");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->get(), p->sink.get());
  EXPECT_EQ(p->asked, "1-0001.req.headers");
  SetProvider(std::make_shared<NoSink>());
  EXPECT_FALSE(NewFile("x")) << "a provider that gives no sink";
  SetProvider(nullptr);
  EXPECT_FALSE(Enabled());
}

// Reads everything from r in pieces of at most piece bytes.
std::string ReadAll(const ReadCloser& r, std::size_t piece) {
  std::string out;
  char buf[64];
  for (;;) {
    // A piece above 64 is cut to the buffer's size.
    auto n = r.Read(buf, std::min(piece, sizeof buf));
    // An error ends the loop just as the end of data does, returning what was read so far.
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(TeeReader, CopiesWhatIsReadAndClosesTheBodyOnly) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "a failing sink" : "a sink");
    auto text = std::make_shared<std::string>("the body of a request, read in pieces");
    int body_closes = 0;
    ReadCloser body{[text](char* buf, std::size_t n) -> errors::Result<std::size_t> {
                      std::size_t k = std::min(n, text->size());
                      std::memcpy(buf, text->data(), k);
                      // Dropping what was given makes a later read return 0 once the text is used
                      // up.
                      text->erase(0, k);
                      return k;
                    },
                    [&] {
                      ++body_closes;
                      return errors::Status();
                    }};
    auto sink = std::make_shared<Sink>();
    sink->fail = failing;
    ReadCloser tee = NewTeeReader(std::move(body), sink);
    // The 37 bytes come as seven reads of 5 and one of 2, then 0 ends the loop; a failing sink
    // changes none of it.
    EXPECT_EQ(ReadAll(tee, 5), "the body of a request, read in pieces");
    EXPECT_EQ(sink->data, failing ? "" : "the body of a request, read in pieces");
    EXPECT_TRUE(tee.Close());
    EXPECT_EQ(body_closes, 1);
    // The sink stays open: closing it is left to whoever holds it.
    EXPECT_EQ(sink->closes, 0);
  }
}

TEST(TeeReader, AReadErrorComesThroughAndNothingIsCopied) {
  auto sink = std::make_shared<Sink>();
  ReadCloser tee = NewTeeReader(
      ReadCloser{[](char*, std::size_t) -> errors::Result<std::size_t> { return errors::Fail(errors::New("reset")); }, {}},
      sink);
  char buf[8];
  auto n = tee.Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "reset");
  EXPECT_EQ(sink->data, "");
  EXPECT_TRUE(tee.Close()) << "no closer: nothing to close";
}

}  // namespace
}  // namespace stratolink::oxla25::debug
