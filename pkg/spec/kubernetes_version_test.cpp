/*
 * Runs ParseKubernetesVersion over a table of image and name pairs, covering the tag path, the
 * digest path and the error messages. One loop checks the success flag first and then the text, so
 * a new case needs only a new row.
 */
#include "pkg/spec/kubernetes_version.h"

#include <gtest/gtest.h>

namespace pkg::spec {
namespace {

TEST(ParseKubernetesVersion, FromTagOrName) {
  // The "@sha256" part is what sends a case down the path that reads the name; the digest's own
  // value is not used.
  constexpr char kPinned[] =
      "registry.example.com/k8s/kubernetes-distribution-image@sha256:0123abcd";
  struct Case {
    std::string image, name;
    std::string want;  // the version, or the error text
    bool ok;
  } cases[] = {
      {"registry.example.com/k8s/image:v1.36.0_corvan.1-qkr.2", "n", "v1.36.0_corvan.1", true},
      {"registry.example.com/k8s/image:v1.36.0", "n", "v1.36.0", true},
      {"registry.example.com:5000/k8s/image", "n", "5000/k8s/image", true},
      {kPinned, "lumora-5-amd64-v1.36.0---corvan.1-qkr.2", "v1.36.0_corvan.1", true},
      {kPinned, "lumora-5-amd64-v1.36.0---corvan.1", "v1.36.0_corvan.1", true},
      {kPinned, "ubuntu-v1.37.0---corvan.2-qkr.1---extra-qkr.9", "v1.37.0_corvan.2", true},
      {kPinned, "v1.36.0---corvan.1", "v1.36.0_corvan.1", true},
      {kPinned, "lumora-5-amd64-v1.36.0",
       "invalid name format (expected '---' separator): lumora-5-amd64-v1.36.0", false},
      {"registry/image", "n",
       "invalid kubernetes image format (no tag separator found): registry/image", false},
      {"registry/image:", "n",
       "invalid kubernetes image format (empty tag): registry/image:", false},
      {"", "n", "kubernetes image or name is empty", false},
      {"registry/image:v1", "", "kubernetes image or name is empty", false},
  };
  for (const auto& c : cases) {
    auto got = ParseKubernetesVersion(c.image, c.name);
    // ASSERT_EQ leaves the test at the first wrong outcome, so later rows do not run; a wrong text
    // below is reported and the loop goes on.
    ASSERT_EQ(got.has_value(), c.ok) << c.image << " " << c.name;
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.image << " " << c.name;
  }
}

}  // namespace
}  // namespace pkg::spec
