#pragma once
// The requests of the local virtual-machine operations (template generation, image conversion,
// the machine's life, commands in and copies into the guest), the interfaces the operations read
// them and answer through, and the checks on the values that reach the guest.

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace pkg::types {

/// A value of one text, a type of its own per Tag; String returns the text.
template <typename Tag>
struct TextValue {
  std::string value;
  const std::string& String() const { return value; }
  auto operator<=>(const TextValue&) const = default;
};

/// A guest operating system of the virtual-machine operations; empty: not set.
using OSType = TextValue<struct OSTypeTag>;
inline const OSType OSTypeUbuntu2204{"ubuntu-22.04"};
inline const OSType OSTypeUbuntu2404{"ubuntu-24.04"};
inline const OSType OSTypeRHEL8{"rhel-8"};
inline const OSType OSTypeRHEL9{"rhel-9"};
inline const OSType OSTypeLumora5{"lumora-5"};
inline const OSType OSTypeLumoraImmutable5{"lumora-immutable-5"};
inline const OSType OSTypeWindows2019{"windows-2019"};
inline const OSType OSTypeWindows2022{"windows-2022"};

/// A disk image format; empty: not set.
using ImageFormat = TextValue<struct ImageFormatTag>;
inline const ImageFormat ImageFormatQCOW2{"qcow2"};
inline const ImageFormat ImageFormatRaw{"raw"};
inline const ImageFormat ImageFormatVMDK{"vmdk"};
inline const ImageFormat ImageFormatVDI{"vdi"};
inline const ImageFormat ImageFormatOVA{"ova"};

/// What the manager does with an instance; empty: not set.
using VMOperation = TextValue<struct VMOperationTag>;
inline const VMOperation VMOperationCreate{"create"};
inline const VMOperation VMOperationStart{"start"};
inline const VMOperation VMOperationStop{"stop"};
inline const VMOperation VMOperationDelete{"delete"};
inline const VMOperation VMOperationStatus{"status"};
inline const VMOperation VMOperationList{"list"};

/// A state of an instance; empty: not set.
using VMStatus = TextValue<struct VMStatusTag>;
inline const VMStatus VMStatusRunning{"running"};
inline const VMStatus VMStatusStopped{"stopped"};

/// One extra provisioning step of a template.
struct VMProvisionScript {
  std::string Mode;  ///< provisioning mode of the template, as "system" or "boot"
  std::string Script;
  bool operator==(const VMProvisionScript&) const = default;
};

using Env = std::map<std::string, std::string>;

// ---- Interfaces --------------------------------------------------------------------------------
// Every operation takes its request through one of these, so a caller may bring its own.

class AnyVMTemplateGenerator {
 public:
  virtual ~AnyVMTemplateGenerator() = default;
  virtual std::string GetArch() const = 0;
  virtual int GetCPUs() const = 0;
  virtual int GetDisk() const = 0;
  virtual Env GetEnv() const = 0;
  virtual std::string GetGossBinaryMount() const = 0;
  virtual std::string GetGossSpecContent() const = 0;
  virtual std::string GetGossSpecsMount() const = 0;
  virtual std::string GetImageDigest() const = 0;
  virtual std::string GetImageLocation() const = 0;
  virtual int GetMemory() const = 0;
  virtual OSType GetOSType() const = 0;
  virtual std::string GetOutputPath() const = 0;
  virtual std::string GetPassword() const = 0;
  virtual std::vector<VMProvisionScript> GetProvisionScripts() const = 0;
  virtual std::string GetSSHPublicKey() const = 0;
  virtual std::string GetSpecsID() const = 0;
  virtual std::string GetSpecsName() const = 0;
  virtual std::string GetUsername() const = 0;
  virtual std::string GetVMName() const = 0;
  virtual platform::errors::Status ValidateSpecs() const = 0;
};

class AnyVMTemplateGeneratorResponse {
 public:
  virtual ~AnyVMTemplateGeneratorResponse() = default;
  virtual std::string GetSpecsID() const = 0;
  virtual std::string GetStatus() const = 0;
  virtual std::string GetTemplatePath() const = 0;
  virtual std::string GetTemplateYAML() const = 0;
};

class AnyImageConverter {
 public:
  virtual ~AnyImageConverter() = default;
  virtual std::string GetConvertOutputPath() const = 0;
  virtual std::string GetSourcePath() const = 0;
  virtual std::string GetSpecsID() const = 0;
  virtual std::string GetSpecsName() const = 0;
  virtual ImageFormat GetTargetFormat() const = 0;
  virtual bool IsOverwrite() const = 0;
  virtual platform::errors::Status ValidateSpecs() const = 0;
};

class AnyImageConverterResponse {
 public:
  virtual ~AnyImageConverterResponse() = default;
  virtual ImageFormat GetOutputFormat() const = 0;
  virtual std::string GetOutputPath() const = 0;
  virtual int64_t GetOutputSize() const = 0;
  virtual std::string GetSpecsID() const = 0;
  virtual std::string GetStatus() const = 0;
};

class AnyVMManager {
 public:
  virtual ~AnyVMManager() = default;
  virtual VMOperation GetOperation() const = 0;
  virtual std::string GetSpecsID() const = 0;
  virtual std::string GetSpecsName() const = 0;
  virtual std::chrono::nanoseconds GetStartTimeout() const = 0;
  virtual std::string GetTemplatePath() const = 0;
  virtual std::string GetVMName() const = 0;
  virtual bool IsTty() const = 0;
  virtual platform::errors::Status ValidateSpecs() const = 0;
};

class AnyVMManagerResponse {
 public:
  virtual ~AnyVMManagerResponse() = default;
  virtual std::string GetSpecsID() const = 0;
  virtual std::string GetStatus() const = 0;
  virtual std::string GetVMIPAddress() const = 0;
  virtual std::string GetVMName() const = 0;
  virtual std::string GetVMStatus() const = 0;
};

class AnyVMCommandExecutor {
 public:
  virtual ~AnyVMCommandExecutor() = default;
  virtual std::vector<std::string> GetArgs() const = 0;
  virtual std::string GetCommand() const = 0;
  virtual Env GetEnv() const = 0;
  virtual std::string GetSpecsID() const = 0;
  virtual std::string GetSpecsName() const = 0;
  virtual std::string GetVMName() const = 0;
  virtual std::string GetWorkDir() const = 0;
  virtual bool UseSudo() const = 0;
  virtual platform::errors::Status ValidateSpecs() const = 0;
};

class AnyVMCommandExecutorResponse {
 public:
  virtual ~AnyVMCommandExecutorResponse() = default;
  virtual int GetExitCode() const = 0;
  virtual std::string GetSpecsID() const = 0;
  virtual std::string GetStatus() const = 0;
  virtual std::string GetStderr() const = 0;
  virtual std::string GetStdout() const = 0;
};

class AnyVMCopy {
 public:
  virtual ~AnyVMCopy() = default;
  virtual std::string GetDestination() const = 0;
  virtual std::vector<std::string> GetSources() const = 0;
  virtual std::string GetSpecsID() const = 0;
  virtual std::string GetSpecsName() const = 0;
  virtual std::string GetVMName() const = 0;
  virtual bool IsRecursive() const = 0;
  virtual platform::errors::Status ValidateSpecs() const = 0;
};

class AnyVMCopyResponse {
 public:
  virtual ~AnyVMCopyResponse() = default;
  virtual int GetExitCode() const = 0;
  virtual std::string GetSpecsID() const = 0;
  virtual std::string GetStatus() const = 0;
  virtual std::string GetStderr() const = 0;
  virtual std::string GetStdout() const = 0;
};

// ---- Requests ----------------------------------------------------------------------------------

/// What a Lima template is generated from.
struct VMTemplateGenerateSpecs final : AnyVMTemplateGenerator {
  std::string VMName;
  types::OSType OSType;
  int CPUs = 0;    ///< 0: the template's default
  int Memory = 0;  ///< GiB; 0: the template's default
  int Disk = 0;    ///< GiB; 0: the template's default
  std::string ImageLocation;  ///< image file or URL the guest boots from
  std::string ImageDigest;
  std::string Arch;
  std::string Username;      ///< guest user to create
  std::string Password;      ///< that user's password; never shown by String
  std::string SSHPublicKey;  ///< key authorised for that user
  std::string OutputPath;    ///< file the template is written to
  std::string GossBinaryMount;  ///< host path mounted read-only into the guest
  std::string GossSpecsMount;   ///< host path mounted read-only into the guest
  types::Env Env;
  std::vector<VMProvisionScript> ProvisionScripts;
  std::string GossSpecContent;  ///< server-test suite for the boot-time validation

  std::string GetArch() const override { return Arch; }
  int GetCPUs() const override { return CPUs; }
  int GetDisk() const override { return Disk; }
  types::Env GetEnv() const override { return Env; }
  std::string GetGossBinaryMount() const override { return GossBinaryMount; }
  std::string GetGossSpecContent() const override { return GossSpecContent; }
  std::string GetGossSpecsMount() const override { return GossSpecsMount; }
  std::string GetImageDigest() const override { return ImageDigest; }
  std::string GetImageLocation() const override { return ImageLocation; }
  int GetMemory() const override { return Memory; }
  types::OSType GetOSType() const override { return OSType; }
  std::string GetOutputPath() const override { return OutputPath; }
  std::string GetPassword() const override { return Password; }
  std::vector<VMProvisionScript> GetProvisionScripts() const override { return ProvisionScripts; }
  std::string GetSSHPublicKey() const override { return SSHPublicKey; }
  std::string GetSpecsID() const override { return "types.VMTemplateGenerateSpecs"; }
  std::string GetSpecsName() const override { return "rereviz/vm_template_gen_specs"; }
  std::string GetUsername() const override { return Username; }
  std::string GetVMName() const override { return VMName; }
  /// Every problem, one a line under ErrVMTemplateGenSpecsValidationFailed.
  platform::errors::Status ValidateSpecs() const override;
  /// A dump of the main fields, one a line; the password is always "[REDACTED]".
  std::string String() const;
};

/// A disk image to convert.
struct ImageConverterSpecs final : AnyImageConverter {
  std::string SourcePath;
  ImageFormat TargetFormat;  ///< "qcow2" or "raw"
  std::string OutputPath;    ///< empty, a directory or a file
  bool Overwrite = false;

  std::string GetConvertOutputPath() const override { return OutputPath; }
  std::string GetSourcePath() const override { return SourcePath; }
  std::string GetSpecsID() const override { return "types.ImageConverterSpecs"; }
  std::string GetSpecsName() const override { return "rereviz/image_converter_specs"; }
  ImageFormat GetTargetFormat() const override { return TargetFormat; }
  bool IsOverwrite() const override { return Overwrite; }
  platform::errors::Status ValidateSpecs() const override;
  std::string String() const;
};

/// One operation on an instance.
struct VMManagerSpecs final : AnyVMManager {
  std::string VMName;
  VMOperation Operation;
  std::string TemplatePath;  ///< needed by "create"
  bool Tty = false;
  std::chrono::nanoseconds StartTimeout{0};  ///< "start" waits this long; 0: limactl's default

  VMOperation GetOperation() const override { return Operation; }
  std::string GetSpecsID() const override { return "types.VMManagerSpecs"; }
  std::string GetSpecsName() const override { return "rereviz/vm_manager_specs"; }
  std::chrono::nanoseconds GetStartTimeout() const override { return StartTimeout; }
  std::string GetTemplatePath() const override { return TemplatePath; }
  std::string GetVMName() const override { return VMName; }
  bool IsTty() const override { return Tty; }
  platform::errors::Status ValidateSpecs() const override;
  std::string String() const;
};

/// A command to run in a guest.
struct VMCommandExecutorSpecs final : AnyVMCommandExecutor {
  std::string VMName;
  std::string Command;
  std::vector<std::string> Args;
  std::string WorkDir;  ///< in the guest; empty: "."
  types::Env Env;        ///< added to limactl's environment
  bool UseSudoInVM = false;

  std::vector<std::string> GetArgs() const override { return Args; }
  std::string GetCommand() const override { return Command; }
  types::Env GetEnv() const override { return Env; }
  std::string GetSpecsID() const override { return "types.VMCommandExecutorSpecs"; }
  std::string GetSpecsName() const override { return "rereviz/vm_command_executor_specs"; }
  std::string GetVMName() const override { return VMName; }
  std::string GetWorkDir() const override { return WorkDir; }
  bool UseSudo() const override { return UseSudoInVM; }
  platform::errors::Status ValidateSpecs() const override;
  std::string String() const;
};

/// Host files to copy into a guest.
struct VMCopySpecs final : AnyVMCopy {
  std::vector<std::string> Sources;
  std::string Destination;  ///< path in the guest
  bool Recursive = false;
  std::string VMName;

  std::string GetDestination() const override { return Destination; }
  std::vector<std::string> GetSources() const override { return Sources; }
  std::string GetSpecsID() const override { return "types.VMCopySpecs"; }
  std::string GetSpecsName() const override { return "rereviz/vm_copy_specs"; }
  std::string GetVMName() const override { return VMName; }
  bool IsRecursive() const override { return Recursive; }
  platform::errors::Status ValidateSpecs() const override;
  std::string String() const;
};

// ---- Checks on values that reach the guest -----------------------------------------------------
// The template writes these inside single quotes of shell and PowerShell lines, so none may
// hold a quote (PowerShell's U+2018 to U+201B included) or a line break.

/// 1 to 63 letters, digits, points, underscores and hyphens, else ErrRerevizVMNameInvalid; not
/// beginning with a hyphen, else an error of ErrRerevizVMNameLeadingHyphen's text that matches
/// both.
platform::errors::Status ValidateVMName(std::string_view name);
/// A letter, then up to 31 letters, digits, underscores and hyphens; else
/// ErrRerevizUsernameInvalid.
platform::errors::Status ValidateVMUsername(std::string_view name);
/// No single quote (ASCII or U+2018 to U+201B), control character below 32 or DEL; else
/// ErrRerevizPasswordInvalid.
platform::errors::Status ValidateVMPassword(std::string_view password);
/// One line "<type> <base64>[ <comment>]" without single quotes (ASCII or U+2018 to U+201B);
/// else ErrRerevizSSHPublicKeyInvalid.
platform::errors::Status ValidateVMSSHPublicKey(std::string_view key);

/// One error of base and the problems, one text a line, that matches each of them.
platform::errors::Error NewLimaValidationError(const platform::errors::Error& base,
                                               std::vector<platform::errors::Error> problems);

}  // namespace pkg::types
