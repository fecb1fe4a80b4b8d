/*
 * Builds request paths from left to right out of checked segments. PathSegment decides whether a
 * text may stand in a path and escapes it; GroupVersionPath uses it for the prefix, and
 * ResourcePath appends the remaining parts to that. The first part refused ends the build with its
 * error, so no partial path is returned.
 */
#include "platform/kube/resource_path.h"

#include "platform/gocompat/strconv.h"
#include "platform/gourl/url.h"

namespace platform::kube {

errors::Result<std::string> PathSegment(std::string_view what, std::string_view text) {
  if (text.empty()) return errors::Fail(errors::Errorf("{} may not be empty", what));
  std::string_view why;
  if (text == ".")
    why = "may not be '.'";
  else if (text == "..")
    why = "may not be '..'";
  else if (text.find('/') != std::string_view::npos)
    why = "may not contain '/'";
  else if (text.find('%') != std::string_view::npos)
    why = "may not contain '%'";
  if (!why.empty())
    return errors::Fail(errors::Errorf("invalid {} {}: {}", what, gocompat::Quote(text), why));
  return gourl::PathEscape(text);
}

errors::Result<std::string> GroupVersionPath(std::string_view group, std::string_view version) {
  auto v = PathSegment("version", version);
  if (!v) return v;
  if (group.empty()) return "/api/" + *v;
  auto g = PathSegment("group", group);
  if (!g) return g;
  return "/apis/" + *g + "/" + *v;
}

errors::Result<std::string> ResourcePath(const ResourceRef& ref) {
  auto p = GroupVersionPath(ref.gvr.group, ref.gvr.version);
  if (!p) return p;
  auto add = [&](std::string_view what, const std::string& text) -> errors::Status {
    auto segment = PathSegment(what, text);
    if (!segment) return errors::Fail(segment.error());
    *p += "/" + *segment;
    return {};
  };
  // A core namespace is itself the object, so its own namespace field is ignored: name "dev" gives
  // /api/v1/namespaces/dev, whatever `namespace_` holds.
  if (!ref.namespace_.empty() && !(ref.gvr.group.empty() && ref.gvr.resource == "namespaces")) {
    *p += "/namespaces";
    if (auto st = add("namespace", ref.namespace_); !st) return errors::Fail(st.error());
  }
  // Unlike the parts around it, the resource is not optional: an empty one is refused by
  // PathSegment.
  if (auto st = add("resource", ref.gvr.resource); !st) return errors::Fail(st.error());
  if (!ref.name.empty())
    if (auto st = add("resource name", ref.name); !st) return errors::Fail(st.error());
  if (!ref.subresource.empty())
    if (auto st = add("subresource", ref.subresource); !st) return errors::Fail(st.error());
  return p;
}

}  // namespace platform::kube
