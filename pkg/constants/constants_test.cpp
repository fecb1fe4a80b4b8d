/*
 * Checks the path-to-variable tables from three sides: their sizes, a few single lookups, and
 * naming rules that hold across groups of rows. A row added or dropped changes a size and must be
 * matched here, while a misspelt variable shows up only where a lookup or group rule covers it.
 */
#include "pkg/constants/constants.h"

#include <gtest/gtest.h>

namespace pkg::constants {
namespace {

TEST(Constants, TableSizes) {
  EXPECT_EQ(ProviderNames(), (std::set<std::string>{"nimbara", "mkgs"}));
  EXPECT_EQ(CommonVariablePaths().size(), 41u);
  EXPECT_EQ(PlatformVariablePaths().size(), 90u);
  EXPECT_EQ(NodeOverridePaths().size(), 2u);
  EXPECT_EQ(ListValuedPaths().size(), 5u);
  // One table against two provider names: "mkgs" is listed as a provider but has no entry in this
  // map.
  ASSERT_EQ(PlatformVariablePathsByProvider().size(), 1u);
  // The provider map holds the platform table itself, not a copy.
  EXPECT_EQ(PlatformVariablePathsByProvider().at("nimbara"), &PlatformVariablePaths());
}

TEST(Constants, Lookups) {
  const auto& nimbara = *PlatformVariablePathsByProvider().at("nimbara");
  struct Case {
    const VariablePaths* table;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {&nimbara, "metadata.name", "CLUSTER_NAME"},
      {&nimbara, "spec.topology.workers.machineDeployments.2.replicas", "WORKER_MACHINE_COUNT_2"},
      {&nimbara, "spec.topology.workers.machineDeployments.2.class", ""},
      {&nimbara, "spec.topology.variables.brixell.cloneMode", "NIMBARA_CLONE_MODE"},
      {&CommonVariablePaths(), "spec.topology.variables.proxy", "MKG_HTTP_PROXY_ENABLED"},
      {&CommonVariablePaths(), "spec.topology.variables.security.kubeletOptions.eventQPS",
       "SECURITY_KUBELET_OPTIONS_EVENT_QPS"},
      {&CommonVariablePaths(),
       "spec.topology.controlPlane.metadata.annotations.run.mirel.corvan.com/resolve-os-image", ""},
  };
  for (const auto& c : cases) {
    auto it = c.table->find(c.path);
    // An empty want still needs a row, so a field known to have no variable stays distinct from an
    // unknown path.
    ASSERT_NE(it, c.table->end()) << c.path;
    EXPECT_EQ(it->second, c.want) << c.path;
  }
  // The same path resolves in the platform table above; it must not leak into the common one.
  EXPECT_FALSE(CommonVariablePaths().contains("spec.topology.variables.brixell.cloneMode"));
}

TEST(Constants, RowsFollowTheirGroupsNaming) {
  int mkg = 0, security = 0, pss = 0;
  for (const auto& [path, var] : CommonVariablePaths()) {
    if (var.starts_with("MKG_")) {
      ++mkg;
      EXPECT_TRUE(path.starts_with("spec.topology.variables.")) << path;
    }
    if (path.starts_with("spec.topology.variables.security.")) {
      ++security;
      EXPECT_TRUE(var.starts_with("SECURITY_")) << path;
    }
    if (path.starts_with("spec.topology.variables.podSecurityStandard.")) ++pss;
  }
  // Exact counts also keep the prefix checks in the loop from passing on no rows at all.
  EXPECT_EQ(mkg, 11);
  EXPECT_EQ(security, 15);
  EXPECT_EQ(pss, 4);
  for (const auto& path : ListValuedPaths()) {
    if (!path.ends_with("vnet.cidrBlocks")) {
      EXPECT_TRUE(PlatformVariablePaths().contains(path)) << path;
    }
  }
}

}  // namespace
}  // namespace pkg::constants
