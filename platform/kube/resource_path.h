#pragma once
// The paths of the API server's resources, built so that every name in them stays one segment.

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::kube {

struct GroupVersionResource {
  std::string group;  ///< empty for the core group
  std::string version;
  std::string resource;  ///< plural lower-case name ("pods")
};

/// An object, or a collection when `name` is empty.
struct ResourceRef {
  GroupVersionResource gvr;
  std::string namespace_;  ///< empty: cluster-scoped, or every namespace for a list
  std::string name;
  std::string subresource;
};

/// `text` as one segment of a request path: refused when it is empty, "." or "..", or holds "/"
/// or "%" (each would name another path than the one meant), else escaped for a path segment
/// ("a?b" -> "a%3Fb"). `what` names the text in the error ("resource name", "namespace").
/// Every path the REST client builds from names goes through this rule.
errors::Result<std::string> PathSegment(std::string_view what, std::string_view text);

/// "/api/<version>" or "/apis/<group>/<version>", each part through PathSegment.
errors::Result<std::string> GroupVersionPath(std::string_view group, std::string_view version);

/// "/api/v1/namespaces/ns/pods/name" or "/apis/group/version/...", every part through
/// PathSegment (an empty namespace, name or subresource is left out).
errors::Result<std::string> ResourcePath(const ResourceRef& ref);

}  // namespace platform::kube
