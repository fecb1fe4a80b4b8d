/*
 * Runs table rows against a bench, comparing the request sent and the outcome as text. Response
 * and Open build the XML, Text the outcome.
 */
#include "stratolink/object/testing/requests.h"

#include <gtest/gtest.h>

namespace stratolink::object::testing {

Answer Response(const std::string& method, const std::string& inner) {
  return Answer::Body("<" + method + "Response xmlns=\"urn:oxla25\">" + inner + "</" + method +
                      "Response>");
}

std::string Open(const std::string& method) { return "<" + method + " xmlns=\"urn:oxla25\">"; }

std::string Text(const errors::Status& st) { return st ? "ok" : "error: " + st.error().Message(); }

void CheckRequests(Bench& bench, const std::vector<RequestRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bench.ClearCalls();
    bench.On(row.method, Response(row.method, row.returned));
    EXPECT_EQ(row.call(), row.result);
    auto calls = bench.Calls();
    // Guards the indexing below. A failure here returns from the function, so the remaining rows
    // are not run.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, row.method);
    EXPECT_EQ(calls[0].element, row.element);
  }
}

}  // namespace stratolink::object::testing
