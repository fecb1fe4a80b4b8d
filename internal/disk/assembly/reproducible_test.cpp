/*
 * Fixes the derivation of disk identifiers to known answers and shows which inputs reach the seed.
 * The fixture swaps the process-wide default logger for one that writes into log_, and the tests
 * set SOURCE_DATE_EPOCH through SetEpoch. Both are put back in TearDown. The order matters within
 * a test: the epoch must be set before a request is built, because building it already derives the
 * identifiers.
 */
#include "internal/disk/assembly/reproducible.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <sstream>

#include "internal/disk/assembly/assembly.h"
#include "platform/slog/handler.h"
#include "platform/slog/logger.h"

namespace internal::disk::assembly {
namespace {

namespace slog = platform::slog;
using pkg::types::DiskLayout;
using pkg::types::PartitionSpecs;

// Sets SOURCE_DATE_EPOCH (or unsets it) and collects the default logger's records as JSON lines
// for the test's lifetime.
class EpochFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("SOURCE_DATE_EPOCH");
    if (old) saved_env_ = old;
    // The logger in force is kept before it is replaced, since TearDown has to reinstate it.
    saved_logger_.emplace(slog::Default());
    // The debug level lets warnings and lower records through, so an empty log_ means that nothing
    // was logged at those levels.
    slog::SetDefault(slog::Logger(
        slog::NewJSONHandler({.level = slog::LevelDebug, .writer = slog::NewStreamWriter(log_)}),
        {}));
  }
  void TearDown() override {
    // The replacement logger writes into log_, a member of this fixture. It must be gone from the
    // default slot before the fixture is destroyed, or later log calls would write to a dead
    // stream.
    slog::SetDefault(*saved_logger_);
    if (saved_env_)
      setenv("SOURCE_DATE_EPOCH", saved_env_->c_str(), 1);
    else
      unsetenv("SOURCE_DATE_EPOCH");
  }
  // No value removes the variable, while an empty string sets it to empty; SourceDateEpochValues
  // tells the two apart.
  static void SetEpoch(std::optional<std::string> value) {
    if (value)
      setenv("SOURCE_DATE_EPOCH", value->c_str(), 1);
    else
      unsetenv("SOURCE_DATE_EPOCH");
  }

  std::ostringstream log_;

 private:
  // Stays empty when the variable was not set at the start, so that TearDown unsets it and does
  // not leave an empty string.
  std::optional<std::string> saved_env_;
  std::optional<slog::Logger> saved_logger_;
};

using ReproducibleTest = EpochFixture;

pkg::types::UbuntuBakeSpecs Ubuntu20G() {
  pkg::types::UbuntuBakeSpecs s;
  s.OSSpecs.Name = "ubuntu";
  // 20480 * 1048576 is the 21474836480 bytes seen in the expected seed text.
  s.DiskSpec.SizeMB = 20480;
  return s;
}

pkg::types::LumoraBakeSpecs LumoraImmutableWithParams() {
  pkg::types::LumoraBakeSpecs s;
  s.OSSpecs.Name = "lumora";
  s.DiskSpec.SizeMB = 20480;
  s.DiskSpec.Layout = std::make_shared<DiskLayout>();
  // The presence of Usr is what makes the layout immutable.
  s.DiskSpec.Layout->Usr = std::make_shared<PartitionSpecs>();
  // The angle brackets exercise the JSON escaping inside the seed text; the empty value below
  // exercises the trailing equals sign.
  s.KernelSpec.Parameters.push_back({"a", "<b>"});
  s.KernelSpec.Parameters.push_back({"c", ""});
  return s;
}

// Expected values computed outside this code base from the documented seed rule.
TEST_F(ReproducibleTest, KnownAnswers) {
  struct Case {
    std::string name;
    // A function and not a finished request, because the request reads the epoch when it is built,
    // which must come after SetEpoch in the loop.
    std::function<DiskAssembleSpecs()> build;
    std::string epoch;
    std::string seed_input;
    std::vector<std::string> uuids;  // root, boot, efi, usr
  };
  const std::vector<Case> cases = {
      {"ubuntu standard, no kernel parameters",
       [] { return DiskAssembleSpecsFromBakeSpecs(Ubuntu20G(), "cache/raw-disk.img", ""); },
       "1700000000",
       R"({"disk_size_bytes":21474836480,"os_name":"ubuntu","partition_layout":"standard",)"
       R"("grub_config":{"kernel_parameters":null}}1700000000)",
       {"088f36e5-5af3-492b-803c-985ee69aa9cb", "11b70b66-82db-4c67-bd24-6f74da06b064",
        "c0402350-35e0-49b3-bebb-9eb40ced80a9", "47849e7a-d983-49cb-aab8-ac6276f4aab3"}},
      {"lumora immutable, escaped and empty-valued parameters, negative epoch",
       [] { return DiskAssembleSpecsFromBakeSpecs(LumoraImmutableWithParams(), "d.img", "r.tar"); },
       "-5",
       R"({"disk_size_bytes":21474836480,"os_name":"lumora","partition_layout":"immutable",)"
       R"("grub_config":{"kernel_parameters":["a=\u003cb\u003e","c="]}}-5)",
       {"03693bb8-966b-4be5-82fb-7ab132769d62", "80a49f86-edeb-4ed2-946e-0e7a08c5e9b4",
        "3afd40d5-69af-416f-9a16-5c3a0ed5e024", "5bbd1169-7c5f-4208-a8d2-5a756c99cb76"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetEpoch(c.epoch);
    DiskAssembleSpecs specs = c.build();
    // Comparing the hashed text first shows whether a wrong UUID comes from the input or from the
    // hashing and formatting.
    EXPECT_EQ(detail::SeedInput(specs, specs.Reproducible.SourceDateEpoch), c.seed_input);
    const auto& r = specs.Reproducible;
    EXPECT_EQ(std::to_string(r.SourceDateEpoch), c.epoch);
    EXPECT_EQ((std::vector<std::string>{r.FilesystemUUID, r.BootUUID, r.EFIUUID, r.UsrUUID}),
              c.uuids);
  }
  // A valid epoch, negative ones included, must not cause a warning.
  EXPECT_EQ(log_.str(), "");
}

TEST_F(ReproducibleTest, EveryInputChangesEveryIdentifier) {
  SetEpoch("1700000000");
  DiskAssembleSpecs base = DiskAssembleSpecsFromBakeSpecs(Ubuntu20G(), "a.img", "");
  // The derivation does not read this field; clearing it leaves base with nothing but inputs.
  base.Reproducible = {};
  const ReproducibleConfig want = DeriveReproducibleConfig(base);
  // The paths are not part of the seed.
  DiskAssembleSpecs moved = base;
  moved.DiskOutputPath = "elsewhere.img";
  moved.RootfsTarPath = "x.tar";
  const ReproducibleConfig same = DeriveReproducibleConfig(moved);
  EXPECT_EQ(same.FilesystemUUID, want.FilesystemUUID);
  EXPECT_EQ(same.UsrUUID, want.UsrUUID);

  struct Change {
    std::string name;
    std::function<void(DiskAssembleSpecs&)> apply;
    // Most changes keep the epoch of base, so that the altered field alone can explain a new
    // identifier.
    std::string epoch = "1700000000";
  };
  // After Mutable() the list counts as set, so the seed text holds [] where base has null. The
  // last entry alters no field and moves the epoch by one second.
  const std::vector<Change> changes = {
      {"size", [](DiskAssembleSpecs& s) { s.DiskSizeBytes += 512; }},
      {"os name", [](DiskAssembleSpecs& s) { s.OSName = "rhel"; }},
      {"layout", [](DiskAssembleSpecs& s) { s.PartitionLayout = PartitionLayoutImmutable; }},
      {"kernel parameter",
       [](DiskAssembleSpecs& s) { s.GRUBConfig.KernelParameters.push_back("a=1"); }},
      {"empty but set parameter list",
       [](DiskAssembleSpecs& s) { s.GRUBConfig.KernelParameters.Mutable(); }},
      {"epoch", [](DiskAssembleSpecs&) {}, "1700000001"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    SetEpoch(c.epoch);
    // A fresh copy for each case keeps the changes from adding up.
    DiskAssembleSpecs changed = base;
    c.apply(changed);
    ReproducibleConfig got = DeriveReproducibleConfig(changed);
    EXPECT_NE(got.FilesystemUUID, want.FilesystemUUID);
    EXPECT_NE(got.BootUUID, want.BootUUID);
    EXPECT_NE(got.EFIUUID, want.EFIUUID);
    EXPECT_NE(got.UsrUUID, want.UsrUUID);
  }
}

TEST_F(ReproducibleTest, RoleUUIDsAreDistinctVersion4Texts) {
  for (const char* epoch : {"0", "1", "1700000000", "-1"}) {
    SetEpoch(epoch);
    auto r = DiskAssembleSpecsFromBakeSpecs(LumoraImmutableWithParams(), "d.img", "").Reproducible;
    std::vector<std::string> ids = {r.FilesystemUUID, r.BootUUID, r.EFIUUID, r.UsrUUID};
    for (size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(ids[i]);
      // The fixed 4 and the class [89ab] are the version and variant bits that DeriveUUID forces
      // into bytes 6 and 8.
      EXPECT_THAT(ids[i],
                  ::testing::MatchesRegex(
                      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
      // Starting at i + 1 compares each pair once: six comparisons for four identifiers.
      for (size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]);
    }
  }
}

TEST_F(ReproducibleTest, SourceDateEpochValues) {
  struct Case {
    std::optional<std::string> env;
    std::optional<int64_t> want;  // nothing: the current time
    std::string warning;          // expected log line, empty: none
  };
  const std::string not_set =
      R"({"level":"WARN","msg":"SOURCE_DATE_EPOCH not set; build will not be byte-reproducible"})"
      "\n";
  // Builds the warning for a value that does not parse. The parser quotes the value in its
  // message, and those quotes appear escaped in the JSON line, hence the raw strings with
  // backslashes.
  auto invalid = [](const std::string& value, const std::string& reason) {
    return R"({"level":"WARN","msg":"SOURCE_DATE_EPOCH is not a valid integer; build will not be )"
           R"(byte-reproducible","value":")" +
           value + R"(","error":"strconv.ParseInt: parsing \")" + value + R"(\": )" + reason +
           "\"}\n";
  };
  // The table covers both sides of the upper limit: 9223372036854775807 is accepted and one more
  // is out of range. A leading space is an error, not skipped, and an empty variable is treated
  // like an unset one.
  const std::vector<Case> cases = {
      {"-5", -5, ""},
      {"+5", 5, ""},
      {"0", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"abc", std::nullopt, invalid("abc", "invalid syntax")},
      {"12.5", std::nullopt, invalid("12.5", "invalid syntax")},
      {" 5", std::nullopt, invalid(" 5", "invalid syntax")},
      {"0x10", std::nullopt, invalid("0x10", "invalid syntax")},
      {"9223372036854775808", std::nullopt, invalid("9223372036854775808", "value out of range")},
      {"", std::nullopt, not_set},
      {std::nullopt, std::nullopt, not_set},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    SetEpoch(c.env);
    // Drops the output of the previous case, as the log is compared whole below.
    log_.str("");
    // The fallback value is the clock, so it is bracketed by two readings instead of being
    // compared with a fixed number.
    int64_t before = std::time(nullptr);
    int64_t got = detail::SourceDateEpoch();
    int64_t after = std::time(nullptr);
    if (c.want) {
      EXPECT_EQ(got, *c.want);
    } else {
      EXPECT_GE(got, before);
      EXPECT_LE(got, after);
    }
    EXPECT_EQ(log_.str(), c.warning);
  }
}

TEST_F(ReproducibleTest, KernelParametersInTheSeed) {
  SetEpoch("7");
  pkg::types::WindowsBakeSpecs windows;
  windows.OSSpecs.Name = "windows";
  windows.DiskSpec.SizeMB = 1;
  pkg::types::UbuntuBakeSpecs no_params = Ubuntu20G();
  // An explicitly empty list in the bake specification still ends up as null in the seed, unlike a
  // list set directly on the request.
  no_params.KernelSpec.Parameters = pkg::types::List<pkg::types::KernelParam>::Empty();
  pkg::types::UbuntuBakeSpecs quoted = Ubuntu20G();
  quoted.KernelSpec.Parameters.push_back({"x", "\"&\""});

  struct Case {
    std::string name;
    // Points at the local specifications above, which outlive the table.
    const pkg::types::AnyBakeSpecs* spec;
    std::string params_json;
  };
  const std::vector<Case> cases = {
      {"not a Linux specification", &windows, R"("kernel_parameters":null)"},
      {"Linux without parameters", &no_params, R"("kernel_parameters":null)"},
      {"quoted value", &quoted, R"("kernel_parameters":["x=\"\u0026\""])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiskAssembleSpecs specs = DiskAssembleSpecsFromBakeSpecs(*c.spec, "d.img", "");
    // The suffix closes grub_config and the outer object and then gives the epoch, so the
    // parameters are shown to be the last field before it.
    EXPECT_THAT(detail::SeedInput(specs, 7), ::testing::HasSubstr(c.params_json + "}}7"));
  }
}

}  // namespace
}  // namespace internal::disk::assembly
