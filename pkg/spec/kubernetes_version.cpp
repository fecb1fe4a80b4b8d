/*
 * Cuts a version string out of either the image name or the image reference, depending on whether
 * the reference is pinned by digest. Input without the needed separator gives an error result that
 * quotes the bad text.
 */
#include "pkg/spec/kubernetes_version.h"

#include <fmt/format.h>

namespace pkg::spec {

namespace errors = platform::errors;

namespace {

// The text before the first "-qkr", or all of it.
std::string_view CutQkr(std::string_view s) { return s.substr(0, s.find("-qkr")); }

}  // namespace

errors::Result<std::string> ParseKubernetesVersion(std::string_view image, std::string_view name) {
  if (image.empty() || name.empty())
    return errors::Fail(errors::New("kubernetes image or name is empty"));

  // Tested before the tag split, because a digest has a colon of its own: "...@sha256:0123abcd"
  // would otherwise give "0123abcd".
  if (image.find("@sha256") != std::string_view::npos) {
    const size_t sep = name.find("---");
    if (sep == std::string_view::npos)
      return errors::Fail(
          errors::New(fmt::format("invalid name format (expected '---' separator): {}", name)));
    std::string_view head = name.substr(0, sep);
    std::string_view second = name.substr(sep + 3);
    // Drops anything after a second "---"; with none, find gives npos and substr keeps the rest.
    second = second.substr(0, second.find("---"));
    std::string_view version = head.substr(head.rfind('-') + 1);  // npos + 1 == 0: the whole head
    return fmt::format("{}_{}", version, CutQkr(second));
  }

  // The last colon, so a port ahead of a tag is passed over: "host:5000/img:v1" gives "v1".
  const size_t colon = image.rfind(':');
  if (colon == std::string_view::npos)
    return errors::Fail(errors::New(
        fmt::format("invalid kubernetes image format (no tag separator found): {}", image)));
  std::string_view tag = image.substr(colon + 1);
  if (tag.empty())
    return errors::Fail(
        errors::New(fmt::format("invalid kubernetes image format (empty tag): {}", image)));
  return std::string(CutQkr(tag));
}

}  // namespace pkg::spec
