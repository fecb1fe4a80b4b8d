#pragma once
// The Lima template of a local virtual machine: a QEMU guest booted from the image under test,
// with its size, read-only mounts, SSH settings and provisioning steps, one of them generated
// here (a login user for Linux or Windows guests, or the boot-time server-test run).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/types/vm_specs.h"
#include "platform/errors/errors.h"

namespace internal::limaops {

/// Where the suite, its unit and its results live in the guest, and what the guest announces on
/// its serial console when the boot-time run has ended.
inline constexpr const char* kGossSpecPath = "/etc/goss/goss.yaml";
inline constexpr const char* kGossUnitPath = "/etc/systemd/system/goss-boot-validate.service";
inline constexpr const char* kGossUnitName = "goss-boot-validate.service";
inline constexpr const char* kGossResultPath = "/var/log/goss-boot-validate-result.json";
inline constexpr const char* kGossStderrPath = "/var/log/goss-boot-validate-stderr.log";
inline constexpr const char* kGossBootMarker = "GOSS_BOOT_VALIDATE_DONE";
inline constexpr const char* kGossSpecDelimiter = "GOSS_SPEC_EOF_9f3a1c";
inline constexpr const char* kGossUnitDelimiter = "GOSS_UNIT_EOF_7e2b4d";
inline constexpr const char* kGuestGossBinary = "/usr/bin/goss";
inline constexpr int kGossSettleSeconds = 30;

/// The host the default Ubuntu images are fetched from (over HTTPS).
inline constexpr const char* kUbuntuCloudImageHost = "cloud-images.ubuntu.com";

struct LimaImage {
  std::string Location;
  std::string Arch;
  std::string Digest;
};

struct LimaMount {
  std::string Location;
  bool Writable = false;
};

struct LimaSSH {
  int LocalPort = 0;
  bool LoadDotSSHPubKeys = false;
  bool ForwardAgent = false;
};

struct LimaContainerd {
  bool System = false;
  bool User = false;
};

struct LimaProvision {
  std::string Mode;  ///< "system", "user" or "boot"
  std::string Script;
};

/// The template document; empty fields are left out of the YAML.
struct LimaTemplate {
  std::string VMType;
  int CPUs = 0;
  std::string Memory;
  std::string Disk;
  std::vector<LimaImage> Images;
  std::vector<LimaMount> Mounts;
  std::optional<LimaSSH> SSH;
  std::optional<LimaContainerd> Containerd;
  std::vector<LimaProvision> Provision;
  std::map<std::string, std::string> Env;
  bool Plain = false;

  /// The YAML document, keys in field order, "env" in the encoder's map order.
  platform::errors::Result<std::string> ToYAML() const;
};

/// The answer of GenerateVMTemplate.
struct VMTemplateGenerateResponse final : pkg::types::AnyVMTemplateGeneratorResponse {
  std::string SpecsID;
  std::string Status;  ///< always "pass"
  std::string TimeTaken;
  std::string TemplateYAML;
  std::string TemplatePath;  ///< the file written; empty when none was asked for

  std::string GetSpecsID() const override { return SpecsID; }
  std::string GetStatus() const override { return Status; }
  std::string GetTemplatePath() const override { return TemplatePath; }
  std::string GetTemplateYAML() const override { return TemplateYAML; }
};

/// Builds the template of specs and, when it names an output path, writes it there (mode 0600,
/// parents made). Errors: ErrVMTemplateGenSpecsValidationFailed without specs;
/// ErrVMTemplateGenFailed wrapping the validation error, or a test suite or OS type that would
/// break out of the generated script; ErrVMTemplateGenYAMLMarshalFailed;
/// ErrVMTemplateGenFileWriteFailed. Nothing is written on any of these.
platform::errors::Result<VMTemplateGenerateResponse> GenerateVMTemplate(
    const pkg::types::AnyVMTemplateGenerator* specs);

// The steps of GenerateVMTemplate, each reading specs through the interface.
LimaTemplate buildLimaTemplate(const pkg::types::AnyVMTemplateGenerator& specs);
std::vector<LimaImage> getImagesForOSType(const pkg::types::AnyVMTemplateGenerator& specs);
/// The generated provisioning script; empty when there is nothing to set up.
std::string buildCloudInitScript(const pkg::types::AnyVMTemplateGenerator& specs);
std::string buildLinuxCloudInitScript(const pkg::types::AnyVMTemplateGenerator& specs);
std::string buildWindowsCloudInitScript(const pkg::types::AnyVMTemplateGenerator& specs);
/// The boot step that installs spec as the guest's suite and starts the one-shot unit.
std::string buildGossBootValidateScript(const std::string& spec, const pkg::types::OSType& os);
/// The one-shot unit that runs the suite once the guest has settled and writes the marker to
/// every console.
std::string buildGossBootValidateUnit(const pkg::types::OSType& os);

}  // namespace internal::limaops
