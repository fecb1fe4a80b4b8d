/*
 * Serves a scripted list of objects in pages through two SOAP methods of a Standin. Both share one
 * Pages value: a retrieve call sets the page size and answers page 0, and a continuation finds its
 * page from the token alone. No cursor is kept, so a token can be used again, and a new retrieve
 * call changes the page size for earlier tokens too.
 */
#include "stratolink/oxla25/soap/testing/retrieval.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <mutex>

namespace stratolink::oxla25::soap::testing {

namespace {

struct Pages {
  std::mutex mu;  // handlers run beside each other
  Retrieval script;
  std::size_t per_page = 0;  // 0: all in one
};

std::size_t PageCount(const Pages& p) {
  // An empty script still has one page, the reply without a result. The division rounds up: 5
  // objects at 2 per page give (5 + 2 - 1) / 2 = 3 pages.
  if (p.per_page == 0 || p.script.objects.empty()) return 1;
  return (p.script.objects.size() + p.per_page - 1) / p.per_page;
}

Reply Page(const Pages& p, std::size_t n, const std::string& method) {
  if (auto it = p.script.replace.find(n); it != p.script.replace.end()) return it->second;
  const std::string response = method + "Response";
  if (p.script.objects.empty())
    return Reply{.body = Standin::Envelope("<" + response + " xmlns=\"urn:oxla25\"/>")};
  const std::size_t first = p.per_page ? n * p.per_page : 0;
  const std::size_t last =
      p.per_page ? std::min(first + p.per_page, p.script.objects.size()) : p.script.objects.size();
  std::string body = "<" + response + " xmlns=\"urn:oxla25\"><returnval>";
  if (n + 1 < PageCount(p)) body += "<token>" + RetrievalToken(n) + "</token>";
  for (std::size_t i = first; i < last; ++i)
    body += "<objects>" + p.script.objects[i] + "</objects>";
  body += "</returnval></" + response + ">";
  return Reply{.body = Standin::Envelope(body)};
}

Reply InvalidToken(const std::string& token) {
  return Reply{.status = 500,
               .body = Standin::FaultEnvelope(
                   "ServerFaultCode", "A specified parameter was not correct: token " + token,
                   "<InvalidArgumentFault xmlns=\"urn:oxla25\" "
                   "xsi:type=\"InvalidArgument\"><invalidProperty>token</invalidProperty>"
                   "</InvalidArgumentFault>")};
}

}  // namespace

std::string RetrievalToken(std::size_t n) { return fmt::format("page-{}", n + 1); }

void ServeRetrieval(Standin& s, Retrieval script) {
  auto pages = std::make_shared<Pages>();
  pages->script = std::move(script);
  s.OnMethod("RetrievePropertiesEx", pages, [](Pages& p, const server::HttpRequest& req) {
    std::lock_guard lock(p.mu);
    p.per_page = 0;
    if (auto max = Standin::ElementText(req.body, "maxObjects")) {
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(max->data(), max->data() + max->size(), n);
      // Only a number that fills the whole element counts; "5x" or an overflowing value leaves 0,
      // so all objects come in one page.
      if (ec == std::errc() && end == max->data() + max->size()) p.per_page = n;
    }
    return Page(p, 0, "RetrievePropertiesEx");
  });
  s.OnMethod("ContinueRetrievePropertiesEx", pages, [](Pages& p, const server::HttpRequest& req) {
    const std::string token = Standin::ElementText(req.body, "token").value_or("");
    std::lock_guard lock(p.mu);
    // Stops short of the last page, which hands out no token: with 3 pages "page-1" leads to page
    // 1 and "page-2" to page 2, but "page-3" gets the fault.
    for (std::size_t n = 0; n + 1 < PageCount(p); ++n)
      if (token == RetrievalToken(n)) return Page(p, n + 1, "ContinueRetrievePropertiesEx");
    return InvalidToken(token);
  });
}

}  // namespace stratolink::oxla25::soap::testing
