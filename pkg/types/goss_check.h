#pragma once
// The requests and answers of the image check (boot an image, run a server-test suite in it)
// and of one server-test run against a local virtual machine, with the interfaces the
// operations read and answer through.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace pkg::types {

class AnyImageGossCheck {
 public:
  virtual ~AnyImageGossCheck() = default;
  virtual std::string GetSpecsID() const = 0;
  virtual std::string GetSpecsName() const = 0;
  virtual std::string String() const = 0;
  virtual platform::errors::Status ValidateSpecs() const = 0;
};

class AnyImageGossCheckResponse {
 public:
  virtual ~AnyImageGossCheckResponse() = default;
  virtual std::string GetGossFailuresPath() const = 0;
  virtual std::string GetGossResultsPath() const = 0;
  virtual std::string GetIPAddress() const = 0;
  virtual std::string GetLimaInstanceName() const = 0;
  virtual std::string GetOutputDir() const = 0;
  virtual std::string GetSpecsID() const = 0;
  virtual std::string GetStatus() const = 0;
  virtual std::chrono::nanoseconds GetTimeTaken() const = 0;
  virtual std::string GetValidationStatus() const = 0;
  virtual std::string String() const = 0;
};

class AnyGossValidator {
 public:
  virtual ~AnyGossValidator() = default;
  virtual std::string GetSpecsID() const = 0;
  virtual std::string GetSpecsName() const = 0;
  virtual std::string String() const = 0;
  virtual platform::errors::Status ValidateSpecs() const = 0;
};

class AnyGossValidatorResponse {
 public:
  virtual ~AnyGossValidatorResponse() = default;
  virtual int GetFailedTests() const = 0;
  virtual int GetPassedTests() const = 0;
  virtual std::string GetSpecsID() const = 0;
  virtual std::string GetStatus() const = 0;
  virtual std::string GetValidationOutput() const = 0;
  virtual std::string GetValidationResult() const = 0;
};

/// What the image check boots and tests. Numbers of 0 or less select the check's defaults.
struct ImageGossCheckSpecs final : AnyImageGossCheck {
  std::string ImagePath;     ///< local path or http(s) URL
  std::string OSType;        ///< a name MapOSTypeFromString knows
  std::string GossSpecPath;  ///< local path or http(s) URL
  std::string VMName;
  std::string OutputDir;
  bool KeepVM = false;
  int CPUs = 0;
  int Memory = 0;  ///< GiB
  int Disk = 0;    ///< GiB
  bool QEMUValidation = false;
  std::chrono::nanoseconds QEMUStartTimeout{0};

  std::string GetSpecsID() const override { return "types.ImageGossCheckSpecs"; }
  std::string GetSpecsName() const override { return "goss/image_check_specs"; }
  /// The fields as passed, one a line.
  std::string String() const override;
  /// Every problem, one a line under ErrImageCheckSpecsValidationFailed.
  platform::errors::Status ValidateSpecs() const override;
};

struct ImageGossCheckResponse final : AnyImageGossCheckResponse {
  std::string SpecsID;
  std::string Status;
  std::string ValidationStatus;  ///< "pass" or "fail"
  std::string GossResultsPath;
  std::string GossFailuresPath;  ///< only after a "fail"
  std::string LimaInstanceName;
  std::string OutputDir;
  std::string IPAddress;
  std::chrono::nanoseconds TimeTaken{0};

  std::string GetGossFailuresPath() const override { return GossFailuresPath; }
  std::string GetGossResultsPath() const override { return GossResultsPath; }
  std::string GetIPAddress() const override { return IPAddress; }
  std::string GetLimaInstanceName() const override { return LimaInstanceName; }
  std::string GetOutputDir() const override { return OutputDir; }
  std::string GetSpecsID() const override { return SpecsID; }
  std::string GetStatus() const override { return Status; }
  std::chrono::nanoseconds GetTimeTaken() const override { return TimeTaken; }
  std::string GetValidationStatus() const override { return ValidationStatus; }
  std::string String() const override;
  /// Indented JSON; the failures path and address are left out when empty, the time taken is
  /// in nanoseconds.
  platform::errors::Result<std::string> ToJSON() const;
};

/// One server-test run against a running or stopped virtual machine.
struct GossValidatorSpecs final : AnyGossValidator {
  std::string VMName;
  std::string GossFile;      ///< the suite on the host
  std::string OutputFormat;  ///< empty: "json"
  std::string OutputPath;    ///< receives the engine's full output; empty: not saved

  std::string GetSpecsID() const override { return "types.GossValidatorSpecs"; }
  std::string GetSpecsName() const override { return "goss/goss_validator_specs"; }
  std::string String() const override;
  /// Every problem, one a line under ErrGossValidatorSpecsValidationFailed. A suite file the
  /// file system does not deny knowing (a denied access, say) counts as present.
  platform::errors::Status ValidateSpecs() const override;
};

struct GossValidatorResponse final : AnyGossValidatorResponse {
  std::string SpecsID;
  std::string Status;
  std::string ValidationResult;  ///< "pass" or "fail"
  std::string ValidationOutput;  ///< the engine's full output
  int FailedTests = 0;
  int PassedTests = 0;

  int GetFailedTests() const override { return FailedTests; }
  int GetPassedTests() const override { return PassedTests; }
  std::string GetSpecsID() const override { return SpecsID; }
  std::string GetStatus() const override { return Status; }
  std::string GetValidationOutput() const override { return ValidationOutput; }
  std::string GetValidationResult() const override { return ValidationResult; }
  std::string String() const;
  platform::errors::Result<std::string> ToJSON() const;
};

class AnyGossRender {
 public:
  virtual ~AnyGossRender() = default;
  virtual std::string GetSpecsID() const = 0;
  virtual std::string GetSpecsName() const = 0;
  virtual std::string String() const = 0;
  virtual platform::errors::Status ValidateSpecs() const = 0;
};

class AnyGossRenderResponse {
 public:
  virtual ~AnyGossRenderResponse() = default;
  virtual std::string GetRenderedFilePath() const = 0;
  virtual platform::errors::Result<std::string> MarshalJSON() const = 0;
  virtual std::string String() const = 0;
  virtual platform::errors::Result<std::string> ToJSON() const = 0;
};

/// What to render: a suite template with its variables file, or (both empty) the embedded suite,
/// into RenderedOutputPath, with the variables of a bake's manifest when ManifestPath is set.
struct GossRenderSpecs final : AnyGossRender {
  std::string GossFile;
  std::string GossVars;
  std::string RenderedOutputPath;
  std::string ManifestPath;  ///< optional
  std::string Provider;      ///< empty: "ova"

  std::string GetSpecsID() const override { return "types.GossRenderSpecs"; }
  std::string GetSpecsName() const override { return "goss_render"; }
  /// The fields one a line, the provider resolved.
  std::string String() const override;
  /// Every problem, one a line under ErrGossRenderSpecsValidationFailed.
  platform::errors::Status ValidateSpecs() const override;
  /// The provider, or "ova" when empty.
  std::string ResolveProvider() const;
  /// dir joined with "manifest.json" when the file system can tell its status; else "manifest: <cause>".
  platform::errors::Result<std::string> ResolveManifestPathFromDir(const std::string& dir) const;
};

struct GossRenderResponse final : AnyGossRenderResponse {
  std::string RenderedFilePath;
  std::string SpecsID;

  std::string GetRenderedFilePath() const override { return RenderedFilePath; }
  /// Compact JSON: rendered_file_path, specs_id.
  platform::errors::Result<std::string> MarshalJSON() const override;
  std::string String() const override;
  /// MarshalJSON as text.
  platform::errors::Result<std::string> ToJSON() const override;
};

/// One error of base and the problems, one text a line, that matches each of them.
platform::errors::Error NewGossValidationError(const platform::errors::Error& base,
                                               std::vector<platform::errors::Error> problems);

}  // namespace pkg::types
