/*
 * Builds the commands of the config group, each in a function that makes a cli::Command and hangs
 * a closure on its run. The options of a command live in a struct behind a shared_ptr: the flags
 * write into its fields during parsing, and the closure reads them when the command runs. The work
 * on variants and files belongs to the sdk functions; the closures pick the output form, pass
 * errors up and write to the command's output stream or, in generate, to a file. A closure that
 * fails prints no result of its own, except validate, which prints its verdict and returns the
 * error too.
 */
#include "cmd/config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>

#include "api/v1alpha1/writer.h"
#include "pkg/file/file.h"
#include "pkg/sdk/cli/config.h"
#include "platform/gocompat/strconv.h"
#include "platform/gocompat/utf8.h"
#include "platform/gojson/gojson.h"

namespace cmd::config {

namespace cli = platform::cli;
namespace errors = platform::errors;
namespace sdk = pkg::sdk::cli;
using Json = nlohmann::ordered_json;

namespace {

// The limit includes the three dots. It must stay at 3 or more, because Description subtracts 3
// from it as an unsigned number, which would wrap round below that.
constexpr size_t kMaxDescriptionBytes = 50;
// Octal: the owner may do everything, the group may read and enter, others get nothing. It goes to
// MkdirAll for the folder part of generate's output path.
constexpr uint32_t kOutputDirMode = 0750;
// The mode of a config file that did not exist before; one that is replaced keeps its own, so a
// file at 0600 is not opened up to 0644.
constexpr uint32_t kConfigFileMode = 0644;

// Flag values of generate. An empty text or a zero stands for "no override", so no separate record
// is kept of which flags were given. A new option needs a field here, a flag in NewGenerate and a
// copy into GenerateConfigInput in its run.
struct generateConfig {
  std::string variant;
  std::string output;
  std::string kubernetesImage;
  std::string osImage;
  // Signed, so a negative number parses; zero and negative values both leave the variant's own
  // size in place.
  int64_t diskSizeMB = 0;
  std::string snapshotURL;
  std::string snapshotUpdateNumber;
  std::string metadataName;
  // Zero keeps what the variant has; a value such as 19 ends up as the version under
  // customOVFProperties in the YAML.
  int64_t dravoVersion = 0;
  std::string apiVersion;
};

// The format is kept as typed and compared exactly, so "JSON" does not match "json".
struct listVariantsConfig {
  std::string output;
};

// The variant is checked by the sdk lookup, the format by the run closure, which looks at the
// format first.
struct showDefaultsConfig {
  std::string variant;
  std::string output;
};

// Used by both diff and validate, but each command makes its own instance, so the file given to
// one is not seen by the other.
struct fileConfig {
  std::string file;
};

// Shortens a description for the table. A text of 50 bytes comes back whole; one of 51 keeps its
// first 47 bytes and gains the dots, so the result is again 50.
std::string Description(const std::string& description) {
  if (description.size() <= kMaxDescriptionBytes) return description;
  return description.substr(0, kMaxDescriptionBytes - 3) + "...";
}

// Width of a cell as a column aligner counts it: one per character.
size_t CellWidth(std::string_view cell) {
  // Counting bytes would misalign text outside ASCII: "long-id-ü" has 10 bytes in UTF-8 but must
  // count as 9.
  size_t n = 0;
  while (!cell.empty()) {
    // The second value of DecodeRune is the number of bytes to step over. Taking at least 1 makes
    // the loop advance on every turn, so it ends even if a width of 0 came back.
    cell.remove_prefix(std::max<size_t>(1, platform::gocompat::DecodeRune(cell).second));
    ++n;
  }
  return n;
}

// Rows of cells aligned as columns: every cell but the last of its row padded to the widest
// cell of its column plus two blanks.
void WriteAligned(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  // Two passes are needed, as no row can be padded before the widest cell of a column is known.
  // The list holds only columns that have a cell to their right in some row, since a last cell is
  // not padded.
  std::vector<size_t> widths;
  for (const auto& row : rows)
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      // Rows may differ in length: a longer one extends the list, and the new columns start at
      // width 0.
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], CellWidth(row[i]));
    }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The subtraction cannot wrap, because the first pass measured this same cell and widths[i]
      // is at least as large. For "VARIANT" (7) in a column 9 wide, 9 + 2 - 7 gives 4 blanks.
      if (i + 1 < row.size()) line.append(widths[i] + 2 - CellWidth(row[i]), ' ');
    }
    out << line << '\n';
  }
}

// Makes the document for the json format. The ordered Json type keeps keys in the order they are
// added, which fixes the order in the output.
Json VariantsJSON(const std::vector<pkg::types::NewVariantEntry>& variants) {
  // Started as an array on purpose: a default Json value is null, and with no variants that is
  // what would be printed in place of an empty list.
  Json list = Json::array();
  for (const auto& v : variants) {
    Json j = {{"id", v.ID.String()}, {"description", v.Description}, {"since", v.Since}, {"deprecated", v.Deprecated}};
    // The key is left out when there is no message, so readers of the JSON must not count on it
    // being there.
    if (!v.DepMessage.empty()) j["deprecation_message"] = v.DepMessage;
    list.push_back(std::move(j));
  }
  // The count comes from variants and not from list, so moving list within the same expression
  // cannot affect it.
  return Json{{"count", variants.size()}, {"variants", std::move(list)}};
}

// The final newline is part of the returned text, so callers add none.
std::string IndentedJSON(const Json& j) {
  return platform::gojson::Marshal(j, {.prefix = "", .indent = "  ", .final_newline = true});
}

// The folder part of path as written: "." when there is none. It is not cleaned, so that
// "a/../b/x" makes "a" and "b", as the kernel resolves the path when the file is written.
std::string Parent(const std::string& path) {
  // "configs/ubuntu-22.04.yaml" gives "configs", and "lumora-5.yaml" gives ".".
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // A file directly under the root, such as "/x.yaml", needs its own case: the substring before
  // the slash would be empty instead of "/".
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Replaces the file at path with data in one step, so a crash leaves the old or the new file.
// Only a regular file is replaced: a device, FIFO, socket, folder or link at path is refused,
// so that "-o /dev/null" or a link planted in a shared folder never has its node swapped. A file
// replaced keeps its mode and, where this process may, its owner and group.
errors::Status WriteConfigFile(const std::string& path, const std::string& data) {
  return pkg::file::WriteFile(path, data,
                              platform::fileio::FileMode::KeepExisting(kConfigFileMode));
}

// Writes a variant's defaults, with the overrides applied, to a file. The run works in the order
// generate, make the folder, write, so a bad variant or override is reported before the disk is
// touched.
cli::CommandPtr NewGenerate() {
  // The flags hold the addresses of these fields, which must outlive this function. The closure's
  // copy of the pointer keeps them alive; capturing cfg by reference would leave it dangling after
  // the return.
  auto cfg = std::make_shared<generateConfig>();
  auto c = cli::Command::New("generate", "Generate a configuration file from a variant");
  c->long_help =
      "Generate a complete configuration file (YAML) from a variant's default settings.\n"
      "\n"
      "The file holds every default of the variant. Optional flags override the Kubernetes\n"
      "and OS images, the disk size and other properties. The generated file can be used\n"
      "directly with \"qkrctl bake -f <file>\".";
  c->example =
      "  # Generate a configuration for Lumora 5\n"
      "  qkrctl config generate --variant lumora-5 --output lumora-5.yaml\n"
      "\n"
      "  # Generate a snapshot-pinned Lumora configuration with another Kubernetes image\n"
      "  qkrctl config generate -v lumora-5-snapshot -o lumora-snapshot.yaml \\\n"
      "    --kubernetes-image registry.example.com/kubernetes-distribution-image:v1.36.1\n"
      "\n"
      "  # Generate an Ubuntu 22.04 configuration with a 40 GiB disk\n"
      "  qkrctl config generate -v ubuntu-22.04 -o configs/ubuntu-22.04.yaml --disk-size-mb 40960\n"
      "\n"
      "  # Generate a Windows Server 2022 configuration with its own image name\n"
      "  qkrctl config generate -v windows-2022 -o windows.yaml --metadata-name my-windows-image";
  auto& f = c->Flags();
  f.StringVarP(&cfg->variant, "variant", "v", "", "OS variant to generate config for (required)");
  f.PathVarP(&cfg->output, "output", "o", "", "Output file path (required)");
  f.StringVarP(&cfg->kubernetesImage, "kubernetes-image", "", "",
               "Override Kubernetes distribution image");
  f.StringVarP(&cfg->osImage, "os-image", "", "", "Override base OS image");
  // The default of 0 doubles as "not given", so a user cannot ask for a size of 0.
  f.Int64VarP(&cfg->diskSizeMB, "disk-size-mb", "", 0, "Override disk size in MB");
  f.StringVarP(&cfg->snapshotURL, "snapshot-url", "", "", "Override snapshot URL (Lumora only)");
  f.StringVarP(&cfg->snapshotUpdateNumber, "snapshot-update-number", "", "",
               "Override snapshot update number (Lumora only)");
  f.StringVarP(&cfg->metadataName, "metadata-name", "", "", "Override metadata name");
  f.Int64VarP(&cfg->dravoVersion, "dravo-version", "", 0, "Override Corvan virtual hardware version");
  f.StringVarP(&cfg->apiVersion, "api-version", "", "", "Override API version");
  (void)c->MarkFlagRequired("variant");
  (void)c->MarkFlagRequired("output");
  c->run = [cfg](cli::Command& cmd, const cli::Args&) -> errors::Status {
    // The output path is not copied, because the sdk call only returns the text; placing it on
    // disk is done below.
    sdk::GenerateConfigInput in;
    in.variant = cfg->variant;
    in.kubernetesImage = cfg->kubernetesImage;
    in.osImage = cfg->osImage;
    in.diskSizeMB = cfg->diskSizeMB;
    in.snapshotURL = cfg->snapshotURL;
    in.snapshotUpdateNumber = cfg->snapshotUpdateNumber;
    in.metadataName = cfg->metadataName;
    in.dravoVersion = cfg->dravoVersion;
    in.apiVersion = cfg->apiVersion;
    // The whole YAML is held in memory before any file work. With --snapshot-url on a variant that
    // refuses it, the run ends here and not even the output folder is made.
    auto yaml = sdk::GenerateConfig(in);
    if (!yaml) return errors::Fail(errors::Errorf("failed to generate config: {}", yaml.error()));
    // "." is the working folder, which needs no making; both "x.yaml" and "./x.yaml" take this way
    // past MkdirAll.
    if (const std::string dir = Parent(cfg->output); dir != ".") {
      // Must come before the write, as the file is placed in this folder. A folder made here is
      // not removed again if the write then fails.
      if (auto made = pkg::file::MkdirAll(dir, kOutputDirMode); !made)
        return errors::Fail(errors::Errorf("failed to create output directory: {}", made.error()));
    }
    if (auto written = WriteConfigFile(cfg->output, *yaml); !written)
      return errors::Fail(errors::Errorf("failed to write config file: {}", written.error()));
    // The variant is a registered one; the path is the user's, shown quoted where it holds what a
    // terminal would act on.
    cmd.Print(fmt::format("Generated config for variant '{}' at: {}\n", cfg->variant,
                          platform::gocompat::QuoteIfUnprintable(cfg->output)));
    return {};
  };
  return c;
}

// Prints the registered variants as a table for people or as JSON for tools. Both forms come from
// the same list, but only the table shortens descriptions.
cli::CommandPtr NewListVariants() {
  auto cfg = std::make_shared<listVariantsConfig>();
  auto c = cli::Command::New("list-variants", "List all available OS variants");
  c->long_help =
      "List every registered OS variant with its description, the release that introduced it\n"
      "and whether it is deprecated. Use a variant's id with \"qkrctl config generate --variant\".";
  c->example =
      "  # List the variants as a table\n"
      "  qkrctl config list-variants\n"
      "\n"
      "  # List the variants as JSON\n"
      "  qkrctl config list-variants --output json";
  c->Flags().StringVarP(&cfg->output, "output", "o", "table", "Output format: table or json");
  c->run = [cfg](cli::Command& cmd, const cli::Args&) -> errors::Status {
    const auto variants = sdk::ListVariants();
    if (cfg->output == "json") {
      // Flushed here, so the text has left the stream's buffer before the command returns.
      cmd.OutOrStdout() << IndentedJSON(VariantsJSON(variants)) << std::flush;
      return {};
    }
    if (cfg->output == "table") {
      WriteVariantTable(cmd.OutOrStdout(), variants);
      return {};
    }
    // Reached for any other text, including an empty one and other letter cases. Nothing has been
    // printed by then, so a script reading the output does not get half a result.
    return errors::Fail(errors::Errorf("unsupported output format: {} (must be 'table' or 'json')",
                                       platform::gocompat::QuoteIfUnprintable(cfg->output)));
  };
  return c;
}

// Prints the defaults of a variant. The two formats use different sdk calls: YAML arrives as ready
// text, while JSON is built here from the v1alpha1 object.
cli::CommandPtr NewShowDefaults() {
  auto cfg = std::make_shared<showDefaultsConfig>();
  auto c = cli::Command::New("show-defaults", "Show default configuration for a variant");
  c->long_help =
      "Show the complete default configuration of a variant. The YAML form is a valid\n"
      "configuration file; the JSON form suits other tools.";
  c->example =
      "  # Show the defaults of Lumora 5 as YAML\n"
      "  qkrctl config show-defaults --variant lumora-5\n"
      "\n"
      "  # Show the defaults of Ubuntu 22.04 as JSON\n"
      "  qkrctl config show-defaults -v ubuntu-22.04 -o json\n"
      "\n"
      "  # Save the defaults of the snapshot variant as a configuration file\n"
      "  qkrctl config show-defaults -v lumora-5-snapshot > lumora-5-snapshot.yaml";
  c->Flags().StringVarP(&cfg->variant, "variant", "v", "", "OS variant to show defaults for (required)");
  c->Flags().StringVarP(&cfg->output, "output", "o", "yaml", "Output format: yaml or json");
  (void)c->MarkFlagRequired("variant");
  c->run = [cfg](cli::Command& cmd, const cli::Args&) -> errors::Status {
    // Shared by both formats, so an unknown variant reads the same in either. It captures by
    // reference, which is fine only because it is called within this run and not stored.
    const auto failed = [&](const errors::Error& e) {
      return errors::Fail(errors::Errorf("failed to get defaults for variant {}: {}", platform::gocompat::InQuotes(cfg->variant, '\''), e));
    };
    // The format is tested before the variant is looked up, so a wrong format is reported even
    // when the variant is unknown too.
    if (cfg->output == "yaml") {
      auto yaml = sdk::GetVariantAsYAML(cfg->variant);
      if (!yaml) return failed(yaml.error());
      // Written exactly as received, with no heading or extra newline, so that the output can be
      // redirected into a file and used as a configuration.
      cmd.OutOrStdout() << *yaml << std::flush;
      return {};
    }
    if (cfg->output == "json") {
      auto img = sdk::GetVariantAsV1Alpha1(cfg->variant);
      if (!img) return failed(img.error());
      // The first star takes the value out of the result and the second follows the pointer it
      // holds, so the error check above has to come first.
      cmd.OutOrStdout() << IndentedJSON(api::v1alpha1::ToJSON(**img)) << std::flush;
      return {};
    }
    return errors::Fail(errors::Errorf("unsupported output format: {} (must be 'yaml' or 'json')",
                                       platform::gocompat::QuoteIfUnprintable(cfg->output)));
  };
  return c;
}

// Prints how a file departs from its variant. Finding differences is not a failure: the run
// returns an error only when the comparison itself could not be made.
cli::CommandPtr NewDiff() {
  auto cfg = std::make_shared<fileConfig>();
  auto c = cli::Command::New("diff", "Compare a config file against variant defaults");
  c->long_help =
      "Show what a configuration file customises compared with the defaults of its variant.\n"
      "The variant is the one the file itself declares.";
  c->example =
      "  # Compare a configuration with its variant's defaults (the variant is detected from the file)\n"
      "  qkrctl config diff --file my-config.yaml";
  c->Flags().StringVarP(&cfg->file, "file", "f", "", "Config file to compare (required)");
  (void)c->MarkFlagRequired("file");
  c->run = [cfg](cli::Command& cmd, const cli::Args&) -> errors::Status {
    // Marking the flag as required only catches a missing flag. With --file "" the flag counts as
    // given, so the empty name is refused here.
    if (cfg->file.empty()) return errors::Fail(errors::New("config file is required"));
    auto report = sdk::DiffConfig(cfg->file);
    if (!report) return errors::Fail(errors::Errorf("failed to compare config file: {}", report.error()));
    // The report carries no newline at its end, so one is added here.
    cmd.OutOrStdout() << *report << "\n" << std::flush;
    return {};
  };
  return c;
}

// Checks a file and gives the verdict twice on failure: as a report on the output stream and as
// the returned error, which makes the command fail and which the framework prints on the error
// stream.
cli::CommandPtr NewValidate() {
  auto cfg = std::make_shared<fileConfig>();
  auto c = cli::Command::New("validate", "Validate a configuration file");
  c->long_help =
      "Validate a configuration file without baking. The checks cover:\n"
      "  - YAML syntax\n"
      "  - the schema of the Image kind\n"
      "  - business-logic rules\n"
      "  - required fields\n"
      "  - value ranges";
  c->example =
      "  # Validate a configuration file\n"
      "  qkrctl config validate --file my-config.yaml\n"
      "\n"
      "  # Validate two configuration files\n"
      "  qkrctl config validate -f lumora.yaml && qkrctl config validate -f ubuntu.yaml";
  c->Flags().StringVarP(&cfg->file, "file", "f", "", "Config file to validate (required)");
  (void)c->MarkFlagRequired("file");
  c->run = [cfg](cli::Command& cmd, const cli::Args&) -> errors::Status {
    // The file's name and the texts of its values reach the terminal quoted where they hold a
    // character a terminal would act on, the name in its single quotes or quoted in their place.
    using platform::gocompat::InQuotes;
    if (auto st = sdk::ValidateConfig(cfg->file); !st) {
      cmd.OutOrStdout() << fmt::format(
                               "❌ Config file {} is invalid:\n{}\n", InQuotes(cfg->file, '\''),
                               platform::gocompat::QuoteLinesIfUnprintable(st.error().Message()))
                        << std::flush;
      // Returned without a prefix, unlike in the other commands, so the error line repeats the
      // text of the report just printed.
      return st;
    }
    cmd.OutOrStdout() << fmt::format("✅ Config file {} is valid.\n", InQuotes(cfg->file, '\''))
                      << std::flush;
    return {};
  };
  return c;
}

}  // namespace

void WriteVariantTable(std::ostream& out, const std::vector<pkg::types::NewVariantEntry>& variants) {
  // Without this return an empty list would print a heading with nothing below it.
  if (variants.empty()) {
    out << "No variants registered.\n";
    return;
  }
  // The heading and its dashes are ordinary rows and count towards the widths, so a column is
  // never narrower than its title. The dashes match the title's length and do not grow with the
  // column.
  std::vector<std::vector<std::string>> rows = {{"VARIANT", "DESCRIPTION", "SINCE", "DEPRECATED"},
                                                {"-------", "-----------", "-----", "----------"}};
  // The cut is made on the copy for the table only; the JSON form keeps the full description.
  for (const auto& v : variants)
    rows.push_back({v.ID.String(), Description(v.Description), v.Since, v.Deprecated ? "Yes" : "No"});
  WriteAligned(out, rows);
}

// Puts the group together. Each child function makes a fresh option struct, so values parsed in
// one tree do not leak into another built in the same process.
cli::CommandPtr New() {
  auto c = cli::Command::New("config", "Configuration management commands");
  c->long_help =
      "Work with configuration files of the QKr image baker without baking.\n"
      "\n"
      "  generate       write a configuration file from a variant's defaults with overrides\n"
      "  list-variants  list the registered OS variants\n"
      "  show-defaults  print the default configuration of a variant\n"
      "  diff           compare a configuration file with its variant's defaults\n"
      "  validate       check that a configuration file would be accepted for a bake";
  c->example =
      "  qkrctl config generate --variant lumora-5 --output lumora-5.yaml\n"
      "  qkrctl config list-variants\n"
      "  qkrctl config show-defaults --variant ubuntu-22.04\n"
      "  qkrctl config diff --file lumora-5.yaml\n"
      "  qkrctl config validate --file lumora-5.yaml";
  // No run of its own: a command with children and none is a group, which run by itself shows
  // its help (and sets nothing up: the root's pre-run belongs to the children's work).
  c->AddCommand(NewGenerate());
  // The list of children in the help text above is written by hand, so adding or renaming a child
  // means changing it there as well, and the pinned help text of the tests with it.
  c->AddCommand(NewListVariants());
  c->AddCommand(NewShowDefaults());
  c->AddCommand(NewDiff());
  c->AddCommand(NewValidate());
  return c;
}

}  // namespace cmd::config
