/*
 * Implements validation and the text and JSON forms of the image check, validator and render
 * records. Each ValidateSpecs gathers its problems in a list and hands it to GossProblems, which
 * gives success for an empty list or one joined error headed by the record's base error. The
 * String methods chain through FieldLines. The check and validator responses fill an ordered
 * document for IndentedJSON, while the render response marshals compactly. The methods share no
 * mutable state, but some ask the file system, so their answer can change between calls.
 */
#include "pkg/types/goss_check.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "pkg/types/errors.h"
#include "pkg/types/vm_specs.h"
#include "platform/fileio/oserror.h"
#include "platform/gocompat/path.h"
#include "platform/gocompat/strconv.h"
#include "platform/gojson/gojson.h"
#include "platform/gourl/url.h"
#include "platform/slog/time.h"

namespace pkg::types {

namespace errors = platform::errors;
using errors::Error;
using errors::Status;

namespace {

// A record's text form: its name line, then "  Field: value" lines. A text value (a path, a
// name, what a program printed) is shown quoted when it holds what a terminal would act on or a
// line break, so that each field stays one line and nothing of it reaches a terminal raw.
class FieldLines {
 public:
  explicit FieldLines(std::string_view record) : text_(fmt::format("{}:\n", record)) {}
  template <typename T>
  FieldLines& Add(std::string_view field, const T& value) {
    // Chosen at compile time: strings and literals take the quoting path, while numbers and
    // booleans are formatted directly, a bool as true or false.
    if constexpr (std::is_convertible_v<const T&, std::string_view>)
      text_ += fmt::format("  {}: {}\n", field, platform::gocompat::QuoteIfUnprintable(value));
    else
      text_ += fmt::format("  {}: {}\n", field, value);
    return *this;
  }
  FieldLines& AddDuration(std::string_view field, std::chrono::nanoseconds d) {
    // FormatDuration's text goes back through Add, so a duration gets the same line layout as
    // other fields.
    return Add(field, platform::slog::FormatDuration(d));
  }
  std::string Text() const { return text_; }

 private:
  std::string text_;
};

// The base error appears only together with at least one problem; a caller can pass its list on
// without testing it.
Status GossProblems(const Error& base, std::vector<Error> problems) {
  if (problems.empty()) return {};
  return errors::Fail(NewGossValidationError(base, std::move(problems)));
}

errors::Result<std::string> IndentedJSON(const nlohmann::ordered_json& doc) {
  auto text = platform::gojson::TryMarshal(doc, {.indent = "  "});
  if (!text) return errors::Fail(errors::Errorf("failed to marshal to JSON: {}", text.error()));
  return text;
}

}  // namespace

Error NewGossValidationError(const Error& base, std::vector<Error> problems) {
  // Base goes first so that its text heads the joined message. It also means Join never receives
  // an empty list, which the dereference below relies on.
  problems.insert(problems.begin(), base);
  return *errors::Join(problems);
}

// Checks presence and the form of the VM name only. The paths are not looked up on disk, as the
// image and the suite may be URLs.
Status ImageGossCheckSpecs::ValidateSpecs() const {
  std::vector<Error> problems;
  if (ImagePath.empty()) problems.push_back(ErrImageCheckSpecsImagePathNotProvided);
  if (OSType.empty()) problems.push_back(ErrImageCheckSpecsOSTypeNotProvided);
  if (GossSpecPath.empty()) problems.push_back(ErrImageCheckSpecsGossSpecPathNotProvided);
  if (OutputDir.empty()) problems.push_back(ErrImageCheckSpecsOutputDirNotProvided);
  // The else keeps an empty name to one problem: it is reported as missing and not also as
  // malformed.
  if (VMName.empty())
    problems.push_back(ErrImageCheckSpecsVMNameNotProvided);
  else if (auto ok = ValidateVMName(VMName); !ok)
    problems.push_back(ok.error());
  return GossProblems(ErrImageCheckSpecsValidationFailed, std::move(problems));
}

std::string ImageGossCheckSpecs::String() const {
  // ImagePath and GossSpecPath may be URLs, so they pass through Redacted before they reach text
  // that may be logged.
  return FieldLines("ImageGossCheckSpecs")
      .Add("ImagePath", platform::gourl::Redacted(ImagePath))
      .Add("OSType", OSType)
      .Add("GossSpecPath", platform::gourl::Redacted(GossSpecPath))
      .Add("VMName", VMName)
      .Add("OutputDir", OutputDir)
      .Add("KeepVM", KeepVM)
      .Add("CPUs", CPUs)
      .Add("Memory", fmt::format("{} GiB", Memory))
      .Add("Disk", fmt::format("{} GiB", Disk))
      .Add("QEMUValidation", QEMUValidation)
      .AddDuration("QEMUStartTimeout", QEMUStartTimeout)
      .Text();
}

std::string ImageGossCheckResponse::String() const {
  return FieldLines("ImageGossCheckResponse")
      .Add("SpecsID", SpecsID)
      .Add("Status", Status)
      .Add("ValidationStatus", ValidationStatus)
      .Add("GossResultsPath", GossResultsPath)
      .Add("GossFailuresPath", GossFailuresPath)
      .Add("LimaInstanceName", LimaInstanceName)
      .Add("OutputDir", OutputDir)
      .Add("IPAddress", IPAddress)
      .AddDuration("TimeTaken", TimeTaken)
      .Text();
}

errors::Result<std::string> ImageGossCheckResponse::ToJSON() const {
  // ordered_json keeps insertion order, so the order of these assignments is the order of keys in
  // the output.
  nlohmann::ordered_json doc;
  doc["specs_id"] = SpecsID;
  doc["status"] = Status;
  doc["validation_status"] = ValidationStatus;
  doc["goss_results_path"] = GossResultsPath;
  if (!GossFailuresPath.empty()) doc["goss_failures_path"] = GossFailuresPath;
  doc["lima_instance_name"] = LimaInstanceName;
  doc["output_dir"] = OutputDir;
  if (!IPAddress.empty()) doc["ip_address"] = IPAddress;
  // A plain integer count: 1.5 seconds is written as 1500000000.
  doc["time_taken"] = static_cast<int64_t>(TimeTaken.count());
  return IndentedJSON(doc);
}

Status GossValidatorSpecs::ValidateSpecs() const {
  std::vector<Error> problems;
  if (VMName.empty())
    problems.push_back(ErrGossValidatorSpecsVMNameNotProvided);
  else if (auto ok = ValidateVMName(VMName); !ok)
    problems.push_back(ok.error());
  // The file is looked up only when a path was given, so an empty path yields "not provided"
  // without "does not exist".
  if (GossFile.empty()) {
    problems.push_back(ErrGossValidatorSpecsGossFileNotProvided);
  } else {
    struct stat st;
    // Only a plain "no such file" is absence; a denied look or a too-long name is left for the
    // run itself to report.
    if (::stat(GossFile.c_str(), &st) != 0 && errno == ENOENT)
      problems.push_back(ErrGossValidatorSpecsGossFileNotExist);
  }
  return GossProblems(ErrGossValidatorSpecsValidationFailed, std::move(problems));
}

std::string GossValidatorSpecs::String() const {
  return FieldLines("GossValidatorSpecs")
      .Add("VMName", VMName)
      .Add("GossFile", GossFile)
      .Add("OutputFormat", OutputFormat)
      .Add("OutputPath", OutputPath)
      .Text();
}

std::string GossValidatorResponse::String() const {
  return FieldLines("GossValidatorResponse")
      .Add("SpecsID", SpecsID)
      .Add("Status", Status)
      .Add("ValidationResult", ValidationResult)
      .Add("ValidationOutput", ValidationOutput)
      .Add("FailedTests", FailedTests)
      .Add("PassedTests", PassedTests)
      .Text();
}

errors::Result<std::string> GossValidatorResponse::ToJSON() const {
  // Every key is written, even when its value is empty or 0, so readers can count on all six.
  nlohmann::ordered_json doc;
  doc["specs_id"] = SpecsID;
  doc["status"] = Status;
  doc["validation_result"] = ValidationResult;
  doc["validation_output"] = ValidationOutput;
  doc["failed_tests"] = FailedTests;
  doc["passed_tests"] = PassedTests;
  return IndentedJSON(doc);
}

Status GossRenderSpecs::ValidateSpecs() const {
  std::vector<Error> problems;
  // Template and variables go together: both set or both empty passes, and one alone reports the
  // other as missing.
  if (GossFile.empty() && !GossVars.empty()) problems.push_back(ErrGossRenderSpecsGossFileNotProvided);
  if (GossVars.empty() && !GossFile.empty()) problems.push_back(ErrGossRenderSpecsGossVarsNotProvided);
  if (RenderedOutputPath.empty()) problems.push_back(ErrGossRenderSpecsOutputPathNotProvided);
  struct stat st;
  // The manifest is optional, so an empty path skips the lookup. When a path is given, any stat
  // failure counts as not found, not just ENOENT.
  if (!ManifestPath.empty() && ::stat(ManifestPath.c_str(), &st) != 0)
    problems.push_back(ErrGossRenderSpecsManifestFileNotFound);
  return GossProblems(ErrGossRenderSpecsValidationFailed, std::move(problems));
}

// Provider is shown resolved, so an unset one prints as "ova".
std::string GossRenderSpecs::String() const {
  return FieldLines("GossRenderSpecs")
      .Add("GossFile", GossFile)
      .Add("GossVars", GossVars)
      .Add("RenderedOutputPath", RenderedOutputPath)
      .Add("ManifestPath", ManifestPath)
      .Add("Provider", ResolveProvider())
      .Text();
}

std::string GossRenderSpecs::ResolveProvider() const { return Provider.empty() ? "ova" : Provider; }

errors::Result<std::string> GossRenderSpecs::ResolveManifestPathFromDir(const std::string& dir) const {
  // An empty dir is handled apart, because joining it with the slash would give "/manifest.json"
  // in the root directory instead of the working directory.
  std::string path = dir.empty() ? "manifest.json" : platform::gocompat::CleanPath(dir + "/manifest.json");
  struct stat st;
  // This proves only that the path can be queried; a directory of that name would pass too.
  if (::stat(path.c_str(), &st) != 0)
    return errors::Fail(errors::Errorf("manifest: {}", platform::fileio::NewPathError("stat", path, errno)));
  return path;
}

errors::Result<std::string> GossRenderResponse::MarshalJSON() const {
  nlohmann::ordered_json doc;
  doc["rendered_file_path"] = RenderedFilePath;
  doc["specs_id"] = SpecsID;
  auto text = platform::gojson::TryMarshal(doc);
  if (!text) return errors::Fail(errors::Errorf("marshal GossRenderResponse: {}", text.error()));
  return text;
}

std::string GossRenderResponse::String() const {
  return FieldLines("GossRenderResponse").Add("RenderedFilePath", RenderedFilePath).Add("SpecsID", SpecsID).Text();
}

errors::Result<std::string> GossRenderResponse::ToJSON() const {
  auto text = MarshalJSON();
  // Prefixes stack, so a failure reads "goss render response to json: marshal GossRenderResponse:
  // " followed by the cause.
  if (!text) return errors::Fail(errors::Errorf("goss render response to json: {}", text.error()));
  return text;
}

}  // namespace pkg::types
