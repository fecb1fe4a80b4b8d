#include "platform/rtype/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stratolink/oxla25/mo/loader.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/xml/decoder.h"

namespace stratolink::oxla25::mo {
namespace {

namespace rt = ::platform::rtype;

// Every registered name as the xsi:type of a virtual machine's property, at places of every shape
// (texts, references, optional records, lists of records and of numbers, polymorphic slots, items
// of list elements): read by the XML codec as a reply is, then loaded. Each loads or fails with an
// error; none ends the process.
TEST(RegisteredNames, AsTheTypeOfAVirtualMachinesProperty) {
  const std::vector<std::string> properties = {
      "name",
      "parent",
      "config",
      "config.hardware.device",
      "config.hardware.device[2000].backing",
      "config.extraConfig[\"k\"].value",
      "summary",
      "summary.quickStats.overallCpuUsage",
      "effectiveRole",
      "value",
      "runtime.powerState",
      "guest",
      "layoutEx.file",
      "alarmActionsEnabled",
      "configIssue",
      "snapshot.rootSnapshotList",
  };
  auto lookup = types::TypeFunc();
  std::size_t loaded = 0, refused = 0, unreadable = 0;
  for (std::size_t i = 0; i < types::kNameTables.nnames; ++i) {
    const std::string name(rt::NameAt(types::kNameTables, i));
    for (const auto& property : properties) {
      const std::string text =
          "<objects xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><obj "
          "type=\"VirtualMachine\">vm-1</obj>"
          "<propSet><name>" +
          property + "</name><val xsi:type=\"" + name + "\">1</val></propSet></objects>";
      xml::Decoder d{std::string_view(text)};
      d.TypeFunc = [&](std::string_view n) -> std::optional<rt::Type> {
        auto [t, ok] = lookup(n);
        if (!ok) return std::nullopt;
        return t;
      };
      types::ObjectContent o;
      if (!d.Decode(&o)) {
        ++unreadable;
        continue;
      }
      auto rec = ObjectContentToType(o);
      if (rec) {
        ASSERT_NE(rec->As<VirtualMachine>(), nullptr);
        ++loaded;
      } else {
        EXPECT_FALSE(rec.error().Message().empty());
        ++refused;
      }
    }
  }
  EXPECT_EQ(loaded + refused + unreadable, types::kNameTables.nnames * properties.size());
  EXPECT_GT(loaded, 0u);
  EXPECT_GT(refused, 0u);
  std::printf(
      "%zu names x %zu properties: %zu loaded, %zu refused with an error, %zu not read by the "
      "codec\n",
      static_cast<std::size_t>(types::kNameTables.nnames), properties.size(), loaded, refused,
      unreadable);
}

}  // namespace
}  // namespace stratolink::oxla25::mo
