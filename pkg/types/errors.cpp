#include "pkg/types/errors.h"

namespace pkg::types {

using platform::errors::Error;
using platform::errors::New;

// Bake specification.
const Error ErrValidationFailed = New("bakery/bake_specs: validation failed");
const Error ErrOSNameRequired = New("bakery/bake_specs: os.name is required");
const Error ErrOSVersionRequired = New("bakery/bake_specs: os.version is required");
const Error ErrOSImageRequired = New("bakery/bake_specs: os.image is required");
const Error ErrKubernetesImageRequired = New("bakery/bake_specs: kubernetes.image is required");
const Error ErrDiskSizeNotPositive =
    New("bakery/bake_specs: disk.sizeMB must be a positive integer");
const Error ErrRepomdNameRequired =
    New("bakery/bake_specs: repositories.repomds[].name is required");
const Error ErrRepomdBaseURLRequired =
    New("bakery/bake_specs: repositories.repomds[].baseURL is required");
const Error ErrRepomdSnapshotURLInvalid =
    New("bakery/bake_specs: repositories.repomds[].snapshot URL is invalid");
const Error ErrDebNameRequired = New("bakery/bake_specs: repositories.debs[].name is required");
const Error ErrDebURLRequired = New("bakery/bake_specs: repositories.debs[].url is required");
const Error ErrDebSuitesRequired = New("bakery/bake_specs: repositories.debs[].suites is required");
const Error ErrDebComponentsRequired =
    New("bakery/bake_specs: repositories.debs[].components is required");
const Error ErrNuGetNameRequired = New("bakery/bake_specs: repositories.nugets[].name is required");
const Error ErrNuGetURLRequired = New("bakery/bake_specs: repositories.nugets[].url is required");
const Error ErrServiceNameRequired = New("bakery/bake_specs: services[].name is required");
const Error ErrServiceEnabledAndMasked =
    New("bakery/bake_specs: services[]: cannot enable and mask a service simultaneously");
const Error ErrSysctlKeyRequired = New("bakery/bake_specs: sysctls[].key is required");
const Error ErrSysctlValueRequired = New("bakery/bake_specs: sysctls[].value is required");
const Error ErrKernelParamKeyRequired =
    New("bakery/bake_specs: kernel.parameters[].key is required");
const Error ErrKernelParamValueRequired =
    New("bakery/bake_specs: kernel.parameters[].value is required");
const Error ErrSysctlUnsafe = New("bakery/bake_specs: sysctls[] must not contain control characters");
const Error ErrKernelParamUnsafe =
    New("bakery/bake_specs: kernel.parameters[] must not contain control characters");
const Error ErrRepositoryUnsafe =
    New("bakery/bake_specs: repositories[] must not contain control characters");
const Error ErrWindowsRegistryKeyRequired =
    New("bakery/bake_specs: windows.registries[].key is required");
const Error ErrWindowsRegistryNameRequired =
    New("bakery/bake_specs: windows.registries[].name is required");
const Error ErrWindowsRegistryTypeInvalid =
    New("bakery/bake_specs: windows.registries[].type is invalid");
const Error ErrWindowsAccountNameRequired =
    New("bakery/bake_specs: windows.accounts[].name is required");
const Error ErrWindowsAccountPasswordRequired =
    New("bakery/bake_specs: windows.accounts[].password is required");
const Error ErrMetadataNameRequired = New("bakery/bake_specs: metadata.name is required");
const Error ErrMetadataNameUnsafe = New(
    "bakery/bake_specs: metadata.name must be one path element without \"/\" or control "
    "characters, and not \".\" or \"..\"");
const Error ErrBakeModeInvalid =
    New("bakery/bake_specs: bakeMode must be \"standard\" or \"custom\"");
const Error ErrOVFPropertyKeyEmpty = New("bakery/bake_specs: ovf.properties key must not be empty");
const Error ErrOVFPropertyKeyTooLong =
    New("bakery/bake_specs: ovf.properties key must be <= 62 characters");
const Error ErrOVFPropertyKeyUnsafe = New(
    "bakery/bake_specs: ovf.properties key must not contain XML-unsafe characters (<, >, &, \")");
const Error ErrOVFPropertyValueEmpty =
    New("bakery/bake_specs: ovf.properties value must not be empty");
const Error ErrOVFPropertyKeyBuiltin =
    New("bakery/bake_specs: ovf.properties key collides with a built-in baker property key");
const Error ErrAddonFieldMissing = New("bakery/bake_specs: required addon field is missing");
const Error ErrAddonOVFKeyTooLong = New("bakery/bake_specs: addon OVF key exceeds 62 characters");
const Error ErrAddonBundleNotFound = New("bakery/bake_specs: addon thick bundle path not found");
const Error ErrAddonUnsafeName =
    New("bakery/bake_specs: addon Name/RepoPath contains unsafe characters");
const Error ErrFileSourceRequired = New("bakery/bake_specs: files[].source is required");
const Error ErrFileSourceScheme =
    New("bakery/bake_specs: files[].source URL must use http or https");
const Error ErrFileDestinationRequired = New("bakery/bake_specs: files[].destination is required");
const Error ErrFileDestinationNotAbsolute =
    New("bakery/bake_specs: files[].destination must be an absolute path");
const Error ErrVariantNotRegistered = New("bakery/bake_specs: variant is not registered");

// Bake metadata.
const Error ErrMetadataNameMissing = New("bakery/metadata_params: metadataName is required");
const Error ErrK8sConfigKeyMissing = New("bakery/metadata_params: required K8sConfig key missing");

// Server-test rendering.
const Error ErrGossRenderSpecsNotProvided = New("goss/goss_render_specs: not provided");
const Error ErrGossRenderSpecsValidationFailed = New("goss/goss_render_specs: validation failed");
const Error ErrGossRenderSpecsGossFileNotProvided =
    New("goss/goss_render_specs: goss file not provided");
const Error ErrGossRenderSpecsGossVarsNotProvided =
    New("goss/goss_render_specs: goss vars not provided");
const Error ErrGossRenderSpecsOutputPathNotProvided =
    New("goss/goss_render_specs: rendered output path not provided");
const Error ErrGossRenderSpecsManifestFileNotFound =
    New("goss/goss_render_specs: manifest file not found");
const Error ErrGossRenderSpecsManifestPathNotProvided =
    New("goss/goss_render_specs: manifest path not provided");
const Error ErrGossRenderFailed = New("goss/goss_render: failed");
const Error ErrGossRenderExecutionFailed = New("goss/goss_render: execution failed");
const Error ErrGossRenderExtractTemplatesFailed = New("goss/goss_render: extract templates failed");

// Image check.
const Error ErrImageCheckSpecsNotProvided = New("goss/image_check_specs: specs not provided");
const Error ErrImageCheckSpecsValidationFailed = New("goss/image_check_specs: validation failed");
const Error ErrImageCheckSpecsImagePathNotProvided =
    New("goss/image_check_specs: image path not provided");
const Error ErrImageCheckSpecsOSTypeNotProvided =
    New("goss/image_check_specs: os type not provided");
const Error ErrImageCheckSpecsOSTypeNotSupported =
    New("goss/image_check_specs: os type not supported");
const Error ErrImageCheckSpecsGossSpecPathNotProvided =
    New("goss/image_check_specs: goss spec path not provided");
const Error ErrImageCheckSpecsOutputDirNotProvided =
    New("goss/image_check_specs: output dir not provided");
const Error ErrImageCheckSpecsVMNameNotProvided =
    New("goss/image_check_specs: vm name not provided");
const Error ErrImageCheckFailed = New("goss/image_check: failed");
const Error ErrImageCheckImageConversionFailed = New("goss/image_check: image conversion failed");
const Error ErrImageCheckLimaVMStartFailed = New("goss/image_check: lima vm start failed");
const Error ErrImageCheckGossExecutionFailed = New("goss/image_check: goss execution failed");
const Error ErrImageCheckResultsParseFailed = New("goss/image_check: results parse failed");

// Server-test validator.
const Error ErrGossValidatorSpecsNotProvided = New("goss/goss_validator_specs: not provided");
const Error ErrGossValidatorSpecsValidationFailed =
    New("goss/goss_validator_specs: validation failed");
const Error ErrGossValidatorSpecsVMNameNotProvided =
    New("goss/goss_validator_specs: vm name not provided");
const Error ErrGossValidatorSpecsGossFileNotProvided =
    New("goss/goss_validator_specs: goss file not provided");
const Error ErrGossValidatorSpecsGossFileNotExist =
    New("goss/goss_validator_specs: goss file does not exist");
const Error ErrGossValidatorFailed = New("goss/goss_validator: failed");
const Error ErrGossValidatorGossBinaryNotFound = New("goss/goss_validator: goss binary not found");
const Error ErrGossValidatorCopyGossFileFailed =
    New("goss/goss_validator: copy goss file to vm failed");
const Error ErrGossValidatorGossExecutionFailed = New("goss/goss_validator: goss execution failed");
const Error ErrGossValidatorResultParseFailed = New("goss/goss_validator: result parse failed");
const Error ErrImageCheckWindowsUnsupported =
    New("goss/image_check: not supported on Windows (requires Lima/limactl)");

// Local virtual machines.
const Error ErrRerevizWindowsUnsupported = New("rereviz: not supported on Windows");
const Error ErrRerevizVMNameInvalid = New("rereviz: VMName must match ^[A-Za-z0-9._-]{1,63}$");
const Error ErrRerevizUsernameInvalid =
    New("rereviz: Username must match ^[A-Za-z][A-Za-z0-9_-]{0,31}$");
const Error ErrRerevizPasswordInvalid =
    New("rereviz: Password must not contain a single quote or control characters");
const Error ErrRerevizSSHPublicKeyInvalid =
    New("rereviz: SSHPublicKey must be a single-line OpenSSH public key");

// Virtual-machine template.
const Error ErrVMTemplateGenSpecsValidationFailed =
    New("rereviz/vm_template_gen_specs: validation failed");
const Error ErrVMTemplateGenSpecsOSTypeNotProvided =
    New("rereviz/vm_template_gen_specs: os type not provided");
const Error ErrVMTemplateGenSpecsVMNameNotProvided =
    New("rereviz/vm_template_gen_specs: vm name not provided");
const Error ErrVMTemplateGenSpecsCPUsNotPositive =
    New("rereviz/vm_template_gen_specs: cpus must be greater than 0");
const Error ErrVMTemplateGenSpecsMemoryNotPositive =
    New("rereviz/vm_template_gen_specs: memory must be greater than 0");
const Error ErrVMTemplateGenSpecsDiskNotPositive =
    New("rereviz/vm_template_gen_specs: disk must be greater than 0");
const Error ErrVMTemplateGenSpecsImageNotProvided =
    New("rereviz/vm_template_gen_specs: image not provided");
const Error ErrVMTemplateGenFailed = New("rereviz/vm_template_gen: failed");
const Error ErrVMTemplateGenYAMLMarshalFailed = New("rereviz/vm_template_gen: yaml marshal failed");
const Error ErrVMTemplateGenFileWriteFailed = New("rereviz/vm_template_gen: file write failed");

// Image conversion.
const Error ErrImageConverterSpecsValidationFailed =
    New("rereviz/image_converter_specs: validation failed");
const Error ErrImageConverterSpecsSourcePathNotProvided =
    New("rereviz/image_converter_specs: source path not provided");
const Error ErrImageConverterSpecsTargetFormatNotProvided =
    New("rereviz/image_converter_specs: target format not provided");
const Error ErrImageConverterSpecsSourcePathNotExist =
    New("rereviz/image_converter_specs: source path does not exist");
const Error ErrImageConverterSpecsUnsupportedSourceFormat =
    New("rereviz/image_converter_specs: unsupported source format");
const Error ErrImageConverterSpecsUnsupportedTargetFormat =
    New("rereviz/image_converter_specs: unsupported target format");
const Error ErrImageConverterFailed = New("rereviz/image_converter: failed");
const Error ErrImageConverterQemuImgNotFound = New("rereviz/image_converter: qemu-img not found");
const Error ErrImageConverterConversionFailed = New("rereviz/image_converter: conversion failed");
const Error ErrImageConverterOutputValidationFailed =
    New("rereviz/image_converter: output validation failed");

// Virtual-machine management.
const Error ErrVMManagerSpecsValidationFailed = New("rereviz/vm_manager_specs: validation failed");
const Error ErrVMManagerSpecsVMNameNotProvided =
    New("rereviz/vm_manager_specs: vm name not provided");
const Error ErrVMManagerSpecsOperationNotProvided =
    New("rereviz/vm_manager_specs: operation not provided");
const Error ErrVMManagerSpecsTemplatePathNotProvided =
    New("rereviz/vm_manager_specs: template path not provided for create operation");
const Error ErrVMManagerSpecsInvalidOperation = New("rereviz/vm_manager_specs: invalid operation");
const Error ErrVMManagerFailed = New("rereviz/vm_manager: failed");
const Error ErrVMManagerLimactlNotFound = New("rereviz/vm_manager: limactl not found");
const Error ErrVMManagerOperationFailed = New("rereviz/vm_manager: operation failed");
const Error ErrVMManagerVMNotFound = New("rereviz/vm_manager: vm not found");
const Error ErrVMManagerVMAlreadyExists = New("rereviz/vm_manager: vm already exists");

// Disk copy, boot marker, commands and copies.
const Error ErrVMDiskCopyLinuxOnly =
    New("rereviz/vm_disk_copy: only supported on linux (needs libguestfs-tools)");
const Error ErrVMDiskCopyVirtCopyOutNotFound = New("rereviz/vm_disk_copy: virt-copy-out not found");
const Error ErrVMDiskCopyInstanceDiskNotFound =
    New("rereviz/vm_disk_copy: instance disk not found");
const Error ErrVMDiskCopyFailed = New("rereviz/vm_disk_copy: failed");
const Error ErrVMBootMarkerTimeout = New("rereviz/vm_boot_marker: marker not seen before timeout");
const Error ErrVMCommandExecutorSpecsValidationFailed =
    New("rereviz/vm_command_executor_specs: validation failed");
const Error ErrVMCommandExecutorSpecsVMNameNotProvided =
    New("rereviz/vm_command_executor_specs: vm name not provided");
const Error ErrVMCommandExecutorSpecsCommandNotProvided =
    New("rereviz/vm_command_executor_specs: command not provided");
const Error ErrVMCommandExecutorSpecsInvalidExecutionMode =
    New("rereviz/vm_command_executor_specs: invalid execution mode");
const Error ErrVMCommandExecutorFailed = New("rereviz/vm_command_executor: failed");
const Error ErrVMCommandExecutorLimactlNotFound =
    New("rereviz/vm_command_executor: limactl not found");
const Error ErrVMCommandExecutorExecutionFailed =
    New("rereviz/vm_command_executor: execution failed");
const Error ErrVMCommandExecutorVMNotRunning = New("rereviz/vm_command_executor: vm not running");
const Error ErrVMCopySpecsValidationFailed = New("rereviz/vm_copy_specs: validation failed");
const Error ErrVMCopySpecsVMNameNotProvided = New("rereviz/vm_copy_specs: vm name not provided");
const Error ErrVMCopySpecsSourceNotProvided = New("rereviz/vm_copy_specs: source not provided");
const Error ErrVMCopySpecsDestinationNotProvided =
    New("rereviz/vm_copy_specs: destination not provided");
const Error ErrVMCopyFailed = New("rereviz/vm_copy: failed");
const Error ErrVMCopyLimactlNotFound = New("rereviz/vm_copy: limactl not found");

}  // namespace pkg::types
