/*
 * Turns the OSName of a bake's input into one flavour object, and copies the plain input fields
 * into the configuration a flavour starts from. The factory holds its own copy of the input and
 * hands each constructor the shared base part plus the extras that flavour takes. A name outside
 * the three is logged and answered with an error.
 */
#include "internal/docker/baker.h"

#include "internal/docker/sysctl.h"

#include "platform/slog/logger.h"

namespace internal::docker {

namespace errors = platform::errors;

LinuxBakerFactory NewLinuxBakerFactory(const LinuxBakerInput& input) { return LinuxBakerFactory(input); }

errors::Result<std::unique_ptr<LinuxBaker>> LinuxBakerFactory::CreateLinuxBaker(const Context& ctx) const {
  // A reference to the base part, so nothing is copied; the snapshot and disk layout fields are
  // not reachable through it and go as separate arguments.
  const BasicBakerInput& basic = input;
  if (input.OSName == "rhel") return NewRhelBaker(basic);
  if (input.OSName == "lumora")
    return NewLumoraBaker(basic, input.SnapshotPin, input.SnapshotUpdateNumber, input.DiskLayout);
  if (input.OSName == "ubuntu") {
    platform::slog::Info("Wiring snapshot timestamp into UbuntuBakerInput", "snapshotPin", input.SnapshotPin);
    return NewUbuntuBaker(ctx, basic, input.SnapshotPin);
  }
  platform::slog::Info("Image Baker does not bake this Kubernetes Release Image...yet", "os", input.OSName);
  return errors::Fail(errors::Errorf("unsupported os image by image baker: {}", input.OSImage));
}

errors::Status validateBasicBakerInput(const BasicBakerInput& input) {
  if (input.OSName.empty()) return errors::Fail(errors::New("docker/baker: OSName is required"));
  if (input.OSVersion.empty()) return errors::Fail(errors::New("docker/baker: OSVersion is required"));
  if (input.OSImage.empty()) return errors::Fail(errors::New("docker/baker: OSImage is required"));
  return {};
}

LinuxBakerConfig ConfigFromInput(const BasicBakerInput& input, const LinuxRepositoryConfig& repos,
                                 std::string_view base_sysctls) {
  // DiskSize, UsrFilesystem and Immutable are not set here and keep their defaults.
  LinuxBakerConfig cfg;
  cfg.OSName = input.OSName;
  cfg.OSVersion = input.OSVersion;
  cfg.OSImage = input.OSImage;
  cfg.KubernetesDistributionImage = input.KubernetesDistributionImage;
  cfg.CARoot = input.CARoot;
  cfg.BuildCARoot = input.BuildCARoot;
  // A copy of its own, so the configuration does not depend on how long the caller's table lives.
  cfg.PackageRepoSrcConfig = std::make_shared<LinuxRepositoryConfig>(repos);
  cfg.CustomSysctls = MergeSysctls(base_sysctls, input.Sysctls);
  cfg.CustomPackages = input.CustomPackages;
  return cfg;
}

}  // namespace internal::docker
