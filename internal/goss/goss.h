#pragma once
// Server-test runs against a local virtual machine: the suite is run now in a running guest
// (copied in, the engine found and run with sudo), or the result of the guest's own run at boot
// is copied out of its stopped disk. Either way the engine's output is parsed into a verdict and
// saved. Also the image check, which boots an image and runs a suite in it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <typeinfo>
#include <vector>

#include "pkg/types/goss_check.h"
#include "platform/errors/errors.h"

namespace internal::goss {

/// One test of the engine's JSON output. Lists absent from the output stay absent (written back
/// as null); Meta is any JSON value, absent when missing or null.
struct GossTestResult {
  int64_t Duration = 0;
  std::string Err;
  std::optional<std::vector<std::string>> Expected;
  std::optional<std::vector<std::string>> Found;
  std::string Human;
  std::optional<nlohmann::ordered_json> Meta;
  std::string Property;
  std::string ResourceID;
  std::string ResourceType;
  int64_t Result = 0;  ///< 1: failed
  bool Successful = false;
  std::string SummaryLine;
  int64_t TestType = 0;
  std::string Title;
};

struct GossSummary {
  int64_t FailedCount = 0;
  int64_t TestCount = 0;
  int64_t TotalDuration = 0;
};

struct GossResult {
  std::vector<GossTestResult> Results;
  GossSummary Summary;
};

/// Where the guest's boot-time run leaves its output, and where the engine is looked for.
inline constexpr const char* kBootResultPath = "/var/log/goss-boot-validate-result.json";
inline const std::vector<std::string> kGossBinaryCandidates = {"/usr/local/bin/goss", "/usr/bin/goss",
                                                               "/opt/goss/goss", "/tmp/goss"};

/// Runs the suite of specs in the running instance. Errors: ErrGossValidatorSpecsNotProvided
/// without specs; ErrGossValidatorFailed (another request type, validation);
/// ErrGossValidatorCopyGossFileFailed; ErrGossValidatorGossBinaryNotFound;
/// ErrGossValidatorResultParseFailed.
platform::errors::Result<pkg::types::GossValidatorResponse> ValidateGoss(const pkg::types::AnyGossValidator* specs);

/// Reads the result of the guest's boot-time run out of the stopped instance's disk. Errors as
/// ValidateGoss, the fetch's own under ErrGossValidatorFailed.
platform::errors::Result<pkg::types::GossValidatorResponse> FetchGossResult(
    const pkg::types::AnyGossValidator* specs);

/// Parses the engine's output of the format. Only "json" is read as JSON; any other format is
/// judged by whether it holds "Failures:" or "FAIL".
platform::errors::Result<GossResult> ParseGossResult(const std::string& output, const std::string& format);

/// Most results a document may hold.
inline constexpr std::size_t kMaxResults = 100000;

/// Decodes the engine's JSON document: unknown keys are ignored, a known key of the wrong type
/// fails, and so do more than kMaxResults results.
platform::errors::Result<GossResult> decodeGossResult(const nlohmann::ordered_json& doc);

/// The text from the first "{" to the last "}", or empty when there is no such span.
std::string extractJSONFromOutput(const std::string& output);

/// Most bytes of indentation the failures' "meta" values may add to the failures file.
inline constexpr std::uint64_t kMaxFailuresIndent = 64u << 20;

/// The failed tests (result 1 or not successful) of result as indented JSON; "null" when none.
/// Fails when the "meta" values nest so deep that their indentation would pass
/// kMaxFailuresIndent bytes.
platform::errors::Result<std::string> extractGossFailures(const GossResult& result);

/// Fills the bytes with randomness.
using RandomSource = std::function<platform::errors::Status(std::span<uint8_t>)>;

/// length characters, each drawn evenly from 88 letters, digits and signs (no quote, backslash,
/// blank or control character) with the system's secure random source.
platform::errors::Result<std::string> GenerateRandomPassword(int length);
platform::errors::Result<std::string> generateRandomPassword(int length, const RandomSource& source);

/// Boots the image of specs in a local virtual machine and runs the suite against it. Tests that
/// fail give an answer with ValidationStatus "fail"; errors come only when the check could not
/// run (ErrImageCheckSpecsNotProvided, ErrImageCheckFailed, ErrImageCheckImageConversionFailed,
/// ErrImageCheckLimaVMStartFailed, ErrImageCheckGossExecutionFailed). Unless KeepVM is set, a
/// machine that started is stopped and deleted before this returns.
platform::errors::Result<pkg::types::ImageGossCheckResponse> CheckImage(const pkg::types::AnyImageGossCheck* specs);

// Steps of CheckImage.
/// The output directory made absolute and created (mode 0750).
platform::errors::Result<std::string> prepareOutputDir(const std::string& output_dir);
/// Maps the OS type, generates the template and makes and starts the machine; answers its
/// address (empty in qemu mode).
platform::errors::Result<std::string> createAndStartLimaVM(const pkg::types::ImageGossCheckSpecs& specs,
                                                           const std::string& output_dir, const std::string& image,
                                                           const std::string& suite_text);
/// Replaces a stopped machine of the name, refuses a running one, creates and starts it; in qemu
/// mode it waits up to start_timeout for the guest's boot-time run.
platform::errors::Result<std::string> createAndStartVM(const std::string& vm, const std::string& template_path,
                                                       bool qemu, std::chrono::nanoseconds start_timeout);

/// The name of a request's record type, as errors about an unsupported request give it.
std::string specsTypeName(const std::type_info& type);

// Steps of ValidateGoss.
/// Copies file into the guest's "/tmp" under its base name; label names the file in errors.
platform::errors::Status copyFileToVM(const std::string& vm_name, const std::string& file, const std::string& label);
/// The engine's path in the guest: the first executable candidate, else what "which" finds.
platform::errors::Result<std::string> findBinaryInVM(const std::string& vm_name, const std::string& program);
/// The engine's output for the format; an engine that cannot be run gives empty output.
std::string runGossValidation(const pkg::types::GossValidatorSpecs& specs, const std::string& binary,
                              const std::string& guest_file, const std::string& format);
/// Parses output, saves it to the request's output path, and answers.
platform::errors::Result<pkg::types::GossValidatorResponse> buildValidatorResponse(
    const pkg::types::GossValidatorSpecs& specs, const std::string& format, const std::string& output);

}  // namespace internal::goss
