/*
 * Builds the two subcommands of the group and turns their flag values into SDK calls. Each command
 * keeps its flags in a shared struct that parsing writes into and the run callback reads
 * afterwards; the callback's copy of the pointer is what keeps that storage alive. Validation
 * settles the mode first, then the output folder, then calls the given check or the SDK's own, and
 * a failure is logged, explained on standard error and returned as an error. Rendering hands its
 * specs to the SDK and prints the response on standard output.
 */
#include "cmd/goss/goss.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <ostream>

#include "pkg/file/path.h"
#include "pkg/sdk/goss.h"
#include "platform/fileio/fileio.h"
#include "platform/fileio/oserror.h"
#include "platform/fileio/walk.h"
#include "platform/gocompat/path.h"
#include "platform/gocompat/strconv.h"
#include "platform/gourl/url.h"
#include "platform/slog/logger.h"

namespace cmd::goss {

namespace errors = platform::errors;
namespace cli = platform::cli;
using platform::gocompat::Quote;

namespace {

// The flag list is written by hand, not derived from the flags NewValidate registers. The test
// compares the help text with a golden file, so a change of wording here needs that file rewritten
// too.
constexpr const char* kValidateLong =
    "Validate an OVA or VMDK image by booting it in a local Lima virtual machine and running a "
    "pre-rendered GOSS spec against it.\n"
    "\n"
    "This runs the image check pipeline of the SDK: it resolves the image and spec sources (local "
    "paths or URLs), converts the disk, boots a Lima VM, runs the GOSS spec and reports the "
    "results. The Lima and qemu-img orchestration is internal to the SDK.\n"
    "\n"
    "Required flags:\n"
    "  --os-type        OS type of the image (e.g. ubuntu-2204, rhel-9, lumora-5)\n"
    "  --image-source   OVA/VMDK image (URL or local path)\n"
    "  --goss-spec      pre-rendered GOSS spec (URL or local path)\n"
    "  --vm-name        name of the Lima VM\n"
    "\n"
    "Optional flags:\n"
    "  --output-dir     directory for the results (a temporary directory when empty)\n"
    "  --keep-vm        keep the VM after validation (for debugging)";

// The unsigned char parameter matters: std::tolower is undefined for a negative value other than
// EOF, which a plain char above 0x7f can be. It works byte by byte, which is enough for finding an
// ASCII word.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

/// A new folder "goss-validate-<random>" in the system's temporary folder (mode 0700).
errors::Result<std::string> MakeTempOutputDir() {
  std::string base = platform::fileio::TempDirectory();
  // mkdtemp replaces the six X's in place, so the template must be a writable string; after a
  // success tmpl holds the name of the folder that was made.
  std::string tmpl = platform::gocompat::CleanPath(base + "/goss-validate-XXXXXX");
  if (!::mkdtemp(tmpl.data()))
    return errors::Fail(platform::fileio::NewPathError("mkdirtemp", platform::gocompat::CleanPath(base + "/goss-validate-*"), errno));
  return tmpl;
}

// Succeeds only for a check that ran and reported "pass". There are two ways to fail: the check
// itself returns an error, or it completes with another status, and the two differ in what is
// printed and in whether a temporary folder is removed.
errors::Status RunValidate(cli::Command& cmd, const validateFlags& flags, const CheckFunc& check) {
  // The changed bit tells "--validation-mode=" from no flag at all: the first is an empty mode and
  // refused, the second starts the detection. Lookup's result is used directly because NewValidate
  // registers the flag on this same command. Doing this before the folder is made means a refused
  // mode leaves nothing on disk.
  auto mode = resolveValidationMode(flags, cmd.Flags().Lookup("validation-mode")->changed);
  if (!mode) return errors::Fail(mode.error());

  pkg::types::ImageGossCheckSpecs specs;
  specs.ImagePath = flags.imageSource;
  specs.OSType = flags.osType;
  specs.GossSpecPath = flags.gossSpec;
  specs.VMName = flags.vmName;
  specs.OutputDir = flags.outputDir;
  specs.KeepVM = flags.keepVM;
  // The mode can only be "ssh" or "qemu" by now, so one boolean carries it without loss.
  specs.QEMUValidation = *mode == "qemu";
  specs.QEMUStartTimeout = flags.qemuStartTimeout;

  // Noted before OutputDir is filled in, because afterwards a folder the user named and one made
  // here look the same, and the cleanup below must never remove the user's.
  const bool temporary = specs.OutputDir.empty();
  if (temporary) {
    auto dir = MakeTempOutputDir();
    if (!dir) return errors::Fail(errors::Errorf("create temp output directory: {}", dir.error()));
    specs.OutputDir = *dir;
    platform::slog::Info("using temporary output directory", "dir", specs.OutputDir);
  }

  platform::slog::Debug("image GOSS check specs", "specs", specs.String());
  platform::slog::Info("Image GOSS Check Specifications", "specs", specs.String());

  // An empty std::function tests false, so a tree built without a check goes to the SDK.
  auto result = check ? check(&specs) : pkg::sdk::GossCheckImage(&specs);
  if (!result) {
    platform::slog::Error("GOSS check failed", "err", result.error().Message());
    // A check that failed answers nothing from the temporary folder it was given: what it made
    // there (a converted disk, a template) goes, unless the machine it may use is kept.
    if (temporary && !specs.KeepVM) {
      // A failed removal is only logged as a warning, so the error the command returns remains the
      // check's own.
      if (auto gone = platform::fileio::RemoveAll(specs.OutputDir); !gone)
        platform::slog::Warn("could not remove temporary output directory", "dir", specs.OutputDir, "error",
                             gone.error());
      else
        platform::slog::Info("removed temporary output directory", "dir", specs.OutputDir);
    }
    // The error may carry what the image's programs printed: a line of it holding what a terminal
    // would act on is shown quoted.
    cmd.ErrOrStderr() << fmt::format("GOSS check failed:\n{}\n",
                                     platform::gocompat::QuoteLinesIfUnprintable(result.error().Message()))
                      << std::flush;
    // The prefix is added only here. The root prints the returned error as well, so standard error
    // shows the failure twice: first as the block above, then as a line with "goss validate: " in
    // it.
    return errors::Fail(errors::Errorf("goss validate: {}", result.error()));
  }
  const pkg::types::AnyImageGossCheckResponse& r = *result;
  platform::slog::Info("GOSS Check Result", "result", r.String());

  const std::string status = r.GetValidationStatus();
  // The match is exact, so an empty or unknown status counts as a failure. From here on the output
  // folder stays, even a temporary one, since the paths printed below may point into it.
  if (status == "pass") {
    platform::slog::Info("GOSS check PASSED");
    return {};
  }
  std::ostream& err = cmd.ErrOrStderr();
  err << "\n\u2717 GOSS check FAILED - some tests did not pass\n";
  using platform::gocompat::QuoteIfUnprintable;
  err << fmt::format("\nValidation status: {}\n", QuoteIfUnprintable(status));
  err << fmt::format("\nResults: {}\n", QuoteIfUnprintable(r.GetGossResultsPath()));
  // The response may name no failures file, and then this line is left out.
  if (!r.GetGossFailuresPath().empty())
    err << fmt::format("\nFailure details available at: {}\n",
                       QuoteIfUnprintable(r.GetGossFailuresPath()));
  err << std::flush;
  platform::slog::Error("GOSS check reported failure", "status", status);
  return errors::Fail(errors::New(fmt::format("goss validation status: {}", status)));
}

// The flag defaults are fixed while the command is built; a later change of the environment does
// not reach them.
cli::CommandPtr NewRender() {
  auto flags = std::make_shared<renderCmd>();
  auto cmd = cli::Command::New("render", "Render GOSS test specification from template and vars");
  cmd->long_help =
      "Renders the GOSS template to a single YAML file for validation. By default uses the embedded templates "
      "(written to <artifacts>/goss-templates). Optionally override with --goss-file and --goss-vars.";
  const char* publish = std::getenv("PUBLISH_DIR");
  // getenv gives null for an unset variable, so the pointer is tested before its first character.
  // Unset and empty both lead to "artifacts".
  std::string artifacts = publish && *publish ? publish : "artifacts";
  auto& fs = cmd->Flags();
  fs.StringVarP(&flags->GossFile, "goss-file", "", "", "Path to GOSS template YAML (omit to use embedded templates)");
  fs.StringVarP(&flags->GossVars, "goss-vars", "", "", "Path to GOSS vars YAML (omit to use embedded templates)");
  fs.StringVarP(&flags->OutputPath, "output", "", "", "Output path for rendered YAML (default: <artifacts>/rendered-goss.yaml)");
  fs.StringVarP(&flags->Artifacts, "artifacts", "", artifacts, "Artifacts directory (default: PUBLISH_DIR if set, else artifacts)");
  fs.StringVarP(&flags->Manifest, "manifest", "", "", "Path to manifest.json for inline vars (optional)");
  fs.StringVarP(&flags->Provider, "provider", "", "", "Provider for GOSS template rendering (default: ova)");
  // Positional arguments are ignored: "render extra words" runs as plain "render".
  cmd->run = [flags](cli::Command& c, const cli::Args&) { return flags->run(c); };
  return cmd;
}

cli::CommandPtr NewValidate(CheckFunc check) {
  auto flags = std::make_shared<validateFlags>();
  auto cmd = cli::Command::New("validate", "Validate an OVA/VMDK image using a GOSS spec inside a Lima VM");
  cmd->long_help = kValidateLong;
  auto& fs = cmd->Flags();
  fs.StringVarP(&flags->osType, "os-type", "t", "", "OS type: e.g. ubuntu-2204, ubuntu-2404, rhel-8, rhel-9, lumora-5");
  fs.StringVarP(&flags->imageSource, "image-source", "i", "", "OVA/VMDK image source (URL or local path)");
  fs.StringVarP(&flags->gossSpec, "goss-spec", "s", "", "Pre-rendered GOSS spec file (URL or local path)");
  fs.StringVarP(&flags->vmName, "vm-name", "n", "", "Lima VM name");
  fs.StringVarP(&flags->outputDir, "output-dir", "o", "", "Output directory for results (optional; uses a temp dir if empty)");
  fs.BoolVarP(&flags->keepVM, "keep-vm", "", false, "Keep the Lima VM after validation (for debugging)");
  // The registered default is empty rather than "ssh", because the real default depends on the
  // image source and is worked out in resolveValidationMode.
  fs.StringVarP(&flags->validationMode, "validation-mode", "", "",
                fmt::format("{} (default): copy the goss spec in and run it over live SSH. {}: the image has no SSH server "
                            "baked in (e.g. Lumora immutable OVA), and none gets installed for it either; embed the goss "
                            "spec via cloud-init and validate it automatically at boot, then read the result directly off "
                            "the stopped VM's disk via virt-copy-out (requires libguestfs-tools) -- entirely via "
                            "QEMU/Lima-level mechanisms instead of SSH. When not explicitly set, this defaults to {} if "
                            "--image-source's filename contains \"immutable\" (case-insensitive), otherwise {}; pass this "
                            "flag explicitly to override that detection either way",
                            Quote("ssh"), Quote("qemu"), Quote("qemu"), Quote("ssh")));
  fs.DurationVarP(&flags->qemuStartTimeout, "qemu-start-timeout", "", std::chrono::nanoseconds(0),
                  fmt::format("Overrides how long we poll the guest's serial console log for the boot-time goss run to "
                              "finish, for a --validation-mode={} guest (which has no SSH-readiness signal to wait on "
                              "instead); 0 uses the built-in 10m default. Without /dev/kvm, QEMU falls back to software "
                              "emulation and boot can take far longer than that -- set this even higher in that case. "
                              "Ignored outside --validation-mode={}",
                              "qemu", "qemu"));
  // All four names are registered above, so the status is dropped. A flag renamed there has to be
  // renamed here too, or it would stop being required without any message.
  for (const char* name : {"os-type", "image-source", "goss-spec", "vm-name"}) (void)cmd->MarkFlagRequired(name);
  cmd->run = [flags, check](cli::Command& c, const cli::Args&) { return RunValidate(c, *flags, check); };
  return cmd;
}

}  // namespace

// With no flags and PUBLISH_DIR unset the result goes to artifacts/rendered-goss.yaml. A given
// --output is used as it stands, and --artifacts then has no effect. Combinations of flags are not
// checked here; the SDK refuses the wrong ones.
errors::Status renderCmd::run(cli::Command& cmd) const {
  // An empty artifacts folder is the working folder, as a join that drops empty elements gives.
  std::string output = OutputPath.empty() ? pkg::file::Join(Artifacts, "rendered-goss.yaml") : OutputPath;
  pkg::types::GossRenderSpecs specs;
  specs.GossFile = GossFile;
  specs.GossVars = GossVars;
  specs.RenderedOutputPath = output;
  specs.ManifestPath = Manifest;
  specs.Provider = Provider;
  platform::slog::Debug("Rendering GOSS specs", "specs", specs.String());
  auto r = pkg::sdk::RenderGoss(&specs);
  if (!r) return errors::Fail(errors::Errorf("goss render: {}", r.error()));
  platform::slog::Info("GOSS render completed", "output", r->GetRenderedFilePath());
  // The response text already ends in a newline, so the output closes with an empty line, which
  // the test pins.
  cmd.OutOrStdout() << r->String() << "\n" << std::flush;
  return {};
}

// The whole source is searched, folders and URL query included: "/IMMUTABLE-builds/node.ova" is
// lowered, holds "immutable" and gives "qemu". With mode_set the source is not looked at.
errors::Result<std::string> resolveValidationMode(const validateFlags& flags, bool mode_set) {
  std::string mode = flags.validationMode;
  if (!mode_set) {
    mode = Lower(flags.imageSource).find("immutable") != std::string::npos ? "qemu" : "ssh";
    // The source may be a URL with a password in it, so its redacted form is logged.
    platform::slog::Info("--validation-mode not set; defaulting from --image-source filename", "imageSource",
                         platform::gourl::Redacted(flags.imageSource), "validationMode", mode);
  }
  // Quoting the value keeps an empty mode visible in the message, as got "".
  if (mode != "ssh" && mode != "qemu")
    return errors::Fail(errors::New(
        fmt::format("--validation-mode: must be {} or {}, got {}", Quote("ssh"), Quote("qemu"), Quote(mode))));
  return mode;
}

// Only validate takes the check; render calls the SDK directly.
cli::CommandPtr New(CheckFunc check) {
  auto cmd = cli::Command::New("goss", "GOSS test specification operations");
  cmd->long_help = "Generate and manage GOSS test specifications for OVA image validation.";
  cmd->AddCommand(NewRender());
  cmd->AddCommand(NewValidate(std::move(check)));
  return cmd;
}

}  // namespace cmd::goss
