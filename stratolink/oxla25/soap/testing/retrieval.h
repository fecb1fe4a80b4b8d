#pragma once
// A property collector's retrieval on the stand-in: scripted objects answered to
// RetrievePropertiesEx in pages of the request's maxObjects, each page but the last with the
// token that ContinueRetrievePropertiesEx takes for the next; any page may be replaced by another
// reply (a fault, say).

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "stratolink/oxla25/soap/testing/standin.h"

namespace stratolink::oxla25::soap::testing {

struct Retrieval {
  /// Each object as the content of its "objects" element: "obj", "propSet" and "missingSet"
  /// elements as a server writes them (the prefixes xsi and xsd are declared).
  std::vector<std::string> objects;
  /// The reply given in place of a page (from 0).
  std::map<std::size_t, Reply> replace = {};
};

/// The token of the page that follows page n.
std::string RetrievalToken(std::size_t n);

/// Serves script for both methods on s from now on: without a "maxObjects" (or with 0) every
/// object comes in one page; no object at all gives a reply without a result. A continuation
/// naming another token than one handed out gets an "InvalidArgument" fault.
void ServeRetrieval(Standin& s, Retrieval script);

}  // namespace stratolink::oxla25::soap::testing
