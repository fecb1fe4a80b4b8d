// A decoded list takes what its elements take: read from the text, a kind with a list of a
// million empty elements holds no parsed copy of the document beside them, and one whose elements
// would take more than the decode's budget is refused before they are made.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gantrix/api/v1alpha2/types.h"
#include "gantrix/api/v1alpha6/types.h"
#include "pkg/api/runtime/object.h"
#include "pkg/api/runtime/scheme.h"
#include "platform/testing/bounds.h"
#include "platform/testing/testing.h"

namespace gantrix::api::v1alpha2 {
namespace {

namespace runtime = ::pkg::api::runtime;
namespace v6 = ::gantrix::api::v1alpha6;
constexpr std::size_t kCount = 1000000;
constexpr long long kSlack = 8 << 20;

std::string WithVolumes(std::string_view head, std::string_view where) {
  std::string t = fmt::format(R"({{{}"{}":{{"volumes":[)", head, where);
  t.reserve(t.size() + 3 * kCount + 8);
  for (std::size_t i = 0; i < kCount; ++i) t += i ? ",{}" : "{}";
  return t + "]}}";
}

TEST(DecodeMemory, ListsOfEmptyElementsTakeWhatTheirElementsTake) {
  runtime::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme));
  const std::string kind = R"("apiVersion":"gantrix.corvan.com/v1alpha2","kind":"VirtualMachine",)";
  struct Case {
    const char* name;
    std::string text;
    std::function<::platform::errors::Status(const std::string&, std::shared_ptr<void>&)> decode;
    std::size_t elements;  // the bytes of the list's elements; 0: refused
  };
  const Case cases[] = {
      {"spec volumes", WithVolumes("", "spec"),
       [](const std::string& t, std::shared_ptr<void>& keep) {
         auto vm = std::make_shared<VirtualMachine>();
         keep = vm;
         return runtime::Unmarshal(t, *vm);
       },
       kCount * sizeof(VirtualMachineVolume)},
      {"status volumes, by kind through the registry", WithVolumes(kind, "status"),
       [&](const std::string& t, std::shared_ptr<void>& keep) -> ::platform::errors::Status {
         auto obj = scheme.Decode(t);
         if (!obj) return ::platform::errors::Fail(obj.error());
         keep = std::shared_ptr<runtime::Object>(std::move(*obj));
         return {};
       },
       kCount * sizeof(VirtualMachineVolumeStatus)},
      {"status volumes of the hub, beyond the budget", WithVolumes("", "status"),
       [](const std::string& t, std::shared_ptr<void>& keep) {
         auto vm = std::make_shared<v6::VirtualMachine>();
         keep = vm;
         return runtime::Unmarshal(t, *vm);
       },
       0},
  };
  // Peak memory is measured in a child of this process: what a child that does nothing takes,
  // and what one that decodes takes beyond it.
  const long long idle = ::platform::testing::RunInChild([] { return true; }).peak_bytes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refused =
        fmt::format("json: cannot unmarshal array into Go struct field VirtualMachineStatus.status.volumes of type "
                    "[]v1alpha6.VirtualMachineVolumeStatus: decoded value exceeds {} bytes",
                    runtime::DecodeBudget(c.text.size()));
    auto run = ::platform::testing::RunInChild([&] {
      std::shared_ptr<void> keep;
      auto st = c.decode(c.text, keep);
      if (c.elements == 0) return !st && st.error().Message() == refused;
      return static_cast<bool>(st);
    });
    EXPECT_TRUE(run.ok);
    if (!::platform::testing::BoundHolds("peak memory")) continue;
    const long long took = run.peak_bytes - idle;
    if (c.elements == 0) {
      EXPECT_LT(took, kSlack);
      continue;
    }
    EXPECT_LE(took, static_cast<long long>(runtime::DecodeBudget(c.text.size())));
    EXPECT_LE(took, static_cast<long long>(c.elements) + kSlack);
  }
}

}  // namespace
}  // namespace gantrix::api::v1alpha2
