// A server-test run in a running guest, or the collection of the guest's own boot-time run.

#include <fmt/format.h>
#include <stdlib.h>


#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/goss/goss.h"
#include "internal/limaops/guest.h"
#include "pkg/file/file.h"
#include "pkg/file/path.h"
#include "pkg/types/errors.h"
#include "pkg/types/type_name.h"
#include "platform/fileio/fileio.h"
#include "platform/gocompat/strings.h"
#include "platform/slog/logger.h"

namespace internal::goss {

namespace errors = platform::errors;
namespace types = pkg::types;
using errors::Error;
using errors::Result;
using errors::Status;

namespace {

// Used as specsId in the log lines below; the response takes its id from GetSpecsID() instead.
constexpr const char* kValidatorSpecsID = "types.GossValidatorSpecs";

// The request as the one record type the run accepts.
Result<types::GossValidatorSpecs> AcceptValidatorSpecs(const types::AnyGossValidator* specs) {
  // Must come before the cast: a null pointer would fail the cast too, and typeid(*specs) in that
  // branch throws std::bad_typeid on null.
  if (!specs) return errors::Fail(types::ErrGossValidatorSpecsNotProvided);
  const auto* own = dynamic_cast<const types::GossValidatorSpecs*>(specs);
  if (!own)
    return errors::Fail(errors::Errorf("{}: unsupported specs type {}", types::ErrGossValidatorFailed,
                                       specsTypeName(typeid(*specs))));
  // Runs before any guest work, so a request without a VM name or goss file is refused without
  // starting limactl.
  if (auto ok = own->ValidateSpecs(); !ok)
    return errors::Fail(errors::Errorf("{}: {}", types::ErrGossValidatorFailed, ok.error()));
  return *own;
}

// An empty format means "json" here, while buildValidatorResponse still looks at the raw field to
// decide on logging.
std::string FormatOf(const types::GossValidatorSpecs& specs) {
  return specs.OutputFormat.empty() ? "json" : specs.OutputFormat;
}

// Runs command with args in the guest; nothing when it could not be attempted.
Result<limaops::VMCommandExecutorResponse> InGuest(const std::string& vm, std::string command,
                                                    std::vector<std::string> args, bool sudo) {
  // A non-zero exit code is still a value here, so callers check both the Result and ExitCode.
  types::VMCommandExecutorSpecs run;
  run.VMName = vm;
  run.Command = std::move(command);
  run.Args = std::move(args);
  run.UseSudoInVM = sudo;
  return limaops::ExecuteVMCommand(&run);
}

Status SaveOutput(const std::string& path, const std::string& output) {
  if (auto made = pkg::file::MkdirAll(pkg::file::Dir(path), 0755); !made)
    return errors::Fail(errors::Errorf("failed to create output directory: {}", made.error()));
  // Whole or not at all: a reader of the results never sees a part of them.
  if (auto written =
          pkg::file::WriteFile(path, output, platform::fileio::FileMode::KeepExisting(0644));
      !written)
    return errors::Fail(errors::Errorf("failed to write output file: {}", written.error()));
  return {};
}

}  // namespace

std::string specsTypeName(const std::type_info& type) { return "*" + types::GoTypeName(type); }

// Fails in two ways: the copy could not be attempted, or it ran and ended non-zero. Only the
// second has an exit code and stderr to report.
Status copyFileToVM(const std::string& vm_name, const std::string& file, const std::string& label) {
  types::VMCopySpecs copy;
  copy.VMName = vm_name;
  // A relative name that begins with "-" would be read as an option of the copy.
  copy.Sources = {file.starts_with('-') ? "./" + file : file};
  // No leading slash, since runCopyCommand adds it after the VM name: suites/node.yaml becomes
  // vm:/tmp/node.yaml. ValidateGoss builds the same path again for --gossfile, so the two must
  // change together.
  copy.Destination = "tmp/" + pkg::file::Base(file);
  auto done = limaops::ExecuteCopyCommand(&copy);
  if (!done) return errors::Fail(errors::Errorf("failed to copy {} file: {}", label, done.error()));
  if (done->ExitCode != 0)
    return errors::Fail(errors::Errorf("failed to copy {} file, exit code: {}, stderr: {}", label, done->ExitCode,
                                       done->Stderr));
  return {};
}

// Takes the first candidate, in list order, that is both a regular file and executable, then falls
// back to which. A check that could not be run counts as a miss, so trouble reaching the guest
// ends in the same not-found error as a missing program.
Result<std::string> findBinaryInVM(const std::string& vm_name, const std::string& program) {
  for (const auto& candidate : kGossBinaryCandidates) {
    auto present = InGuest(vm_name, "test", {"-f", candidate}, false);
    if (!present || present->ExitCode != 0) continue;
    // -x alone would accept a directory, so it is asked only after -f has passed. A file without
    // execute permission is skipped and the search goes on.
    auto runnable = InGuest(vm_name, "test", {"-x", candidate}, false);
    if (runnable && runnable->ExitCode == 0) return candidate;
  }
  auto found = InGuest(vm_name, "which", {program}, false);
  if (found && found->ExitCode == 0) {
    std::string path(platform::gocompat::TrimSpace(found->Stdout));
    if (!path.empty()) return path;
  }
  return errors::Fail(errors::Errorf("binary {} not found in VM", program));
}

// Has no error result: the outcome is judged from the returned text by the parser in
// buildValidatorResponse.
std::string runGossValidation(const types::GossValidatorSpecs& specs, const std::string& binary,
                              const std::string& guest_file, const std::string& format) {
  std::vector<std::string> args = {"--gossfile", guest_file, "validate", "--retry-timeout", "0s", "--sleep",
                                   "1s",         "-f",       format};
  if (format != "json") {
    args.push_back("-o");
    args.push_back("pretty");
  }
  auto ran = InGuest(specs.VMName, binary, std::move(args), true);
  // Reached only when the command could not be attempted; an engine that ran and exited non-zero
  // goes on below. The empty text returned here still goes to the parser.
  if (!ran) {
    auto err = errors::Errorf("failed to execute goss: {}", ran.error());
    platform::slog::Warn("goss validation returned error (may be test failures)", "specsId", kValidatorSpecsID,
                         "vmName", specs.VMName, "error", err);
    return "";
  }
  // With exit code 1, format json and nothing on stdout, the report is taken from stderr. Stdout
  // arrives trimmed, so blank lines alone count as nothing; other formats use stdout whatever the
  // exit code.
  if (ran->ExitCode == 1 && format == "json" && ran->Stdout.empty()) return ran->Stderr;
  return ran->Stdout;
}

Result<types::GossValidatorResponse> buildValidatorResponse(const types::GossValidatorSpecs& specs,
                                                            const std::string& format, const std::string& output) {
  if (specs.OutputFormat != "json" && !output.empty())
    platform::slog::Debug("goss full output", "vmName", specs.VMName, "output", output);
  // Parsing comes before saving, so text that is not understood never reaches OutputPath.
  auto parsed = ParseGossResult(output, format);
  if (!parsed) {
    platform::slog::Error("failed to parse goss output", "specsId", kValidatorSpecsID, "vmName", specs.VMName,
                          "error", parsed.error());
    return errors::Fail(errors::Errorf("{}: {}", types::ErrGossValidatorResultParseFailed, parsed.error()));
  }
  // A failed save is only logged: the caller still gets the answer, with the output in
  // ValidationOutput.
  if (!specs.OutputPath.empty())
    if (auto saved = SaveOutput(specs.OutputPath, output); !saved)
      platform::slog::Error("failed to save goss output", "specsId", kValidatorSpecsID, "outputPath",
                            specs.OutputPath, "error", saved.error());
  types::GossValidatorResponse r;
  r.SpecsID = specs.GetSpecsID();
  // Says that the run was answered; whether the guest's tests succeeded is in ValidationResult.
  r.Status = "pass";
  r.ValidationResult = parsed->Summary.FailedCount > 0 ? "fail" : "pass";
  r.ValidationOutput = output;
  r.FailedTests = static_cast<int>(parsed->Summary.FailedCount);
  // A summary with test-count 10 and failed-count 2 gives 10 - 2 = 8 passed.
  r.PassedTests = static_cast<int>(parsed->Summary.TestCount - parsed->Summary.FailedCount);
  return r;
}

// The suite has to be in the guest before the engine starts, because the engine reads it from
// /tmp. A failure to accept, copy or find ends the run early with its own sentinel.
Result<types::GossValidatorResponse> ValidateGoss(const types::AnyGossValidator* any) {
  auto specs = AcceptValidatorSpecs(any);
  if (!specs) return errors::Fail(specs.error());
  if (auto copied = copyFileToVM(specs->VMName, specs->GossFile, "goss"); !copied) {
    platform::slog::Error("failed to copy goss file to VM", "specsId", kValidatorSpecsID, "vmName", specs->VMName,
                          "gossFile", specs->GossFile, "error", copied.error());
    return errors::Fail(errors::Errorf("{}: {}", types::ErrGossValidatorCopyGossFileFailed, copied.error()));
  }
  auto binary = findBinaryInVM(specs->VMName, "goss");
  if (!binary) {
    platform::slog::Error("goss binary not found in VM", "specsId", kValidatorSpecsID, "vmName", specs->VMName,
                          "error", binary.error());
    return errors::Fail(types::ErrGossValidatorGossBinaryNotFound);
  }
  auto format = FormatOf(*specs);
  auto output = runGossValidation(*specs, *binary, "/tmp/" + pkg::file::Base(specs->GossFile), format);
  return buildValidatorResponse(*specs, format, output);
}

Result<types::GossValidatorResponse> FetchGossResult(const types::AnyGossValidator* any) {
  auto specs = AcceptValidatorSpecs(any);
  if (!specs) return errors::Fail(specs.error());
  // mkdtemp replaces the six X's in this buffer, so pattern is a writable string and afterwards
  // holds the real path.
  std::string pattern = fmt::format("{}/goss-boot-result-XXXXXX", platform::fileio::TempDirectory());
  if (!::mkdtemp(pattern.data()))
    return errors::Fail(errors::Errorf("{}: create temp dir for disk copy: {}", types::ErrGossValidatorFailed,
                                       errors::New(std::strerror(errno))));
  // Declared only once the directory exists, so each later return removes it, failures included.
  // The file is read into text before that happens.
  struct Scratch {
    std::string dir;
    ~Scratch() { (void)pkg::file::RemoveAll(dir); }
  } scratch{pattern};

  auto copied = limaops::CopyFileFromVMDisk(specs->VMName, kBootResultPath, scratch.dir);
  if (!copied) {
    platform::slog::Error("failed to read boot-time goss result", "specsId", kValidatorSpecsID, "vmName",
                          specs->VMName, "resultPath", kBootResultPath, "error", copied.error());
    return errors::Fail(errors::Errorf("{}: failed to read boot-time goss result at {}: {}",
                                       types::ErrGossValidatorFailed, kBootResultPath, copied.error()));
  }
  // The guest wrote the result; it is held to what a command in the guest may print.
  auto text = pkg::file::ReadFile(*copied, limaops::kMaxGuestOutput);
  if (!text)
    return errors::Fail(
        errors::Errorf("{}: read copied result {}: {}", types::ErrGossValidatorFailed, *copied, text.error()));
  // Checked before parsing, so a blank file gets its own message naming the guest path.
  if (platform::gocompat::TrimSpace(*text).empty())
    return errors::Fail(errors::Errorf("{}: boot-time goss result at {} was empty", types::ErrGossValidatorFailed,
                                       kBootResultPath));
  // The text is passed on untrimmed, so ValidationOutput and the saved file keep the guest's
  // trailing newline.
  return buildValidatorResponse(*specs, FormatOf(*specs), *text);
}

}  // namespace internal::goss
