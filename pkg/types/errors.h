#pragma once
// The sentinel errors of the bake specification, of the bake metadata and of the image-check
// tools. Each is made once; errors that report one wrap it, so errors::Is finds it at any depth.

#include "platform/errors/errors.h"

namespace pkg::types {

// Bake specification.
extern const platform::errors::Error ErrValidationFailed;
extern const platform::errors::Error ErrOSNameRequired;
extern const platform::errors::Error ErrOSVersionRequired;
extern const platform::errors::Error ErrOSImageRequired;
extern const platform::errors::Error ErrKubernetesImageRequired;
extern const platform::errors::Error ErrOSImageInvalid;
extern const platform::errors::Error ErrKubernetesImageInvalid;
extern const platform::errors::Error ErrDiskSizeNotPositive;
extern const platform::errors::Error ErrRepomdNameRequired;
extern const platform::errors::Error ErrRepomdBaseURLRequired;
extern const platform::errors::Error ErrRepomdSnapshotURLInvalid;
extern const platform::errors::Error ErrDebNameRequired;
extern const platform::errors::Error ErrDebURLRequired;
extern const platform::errors::Error ErrDebSuitesRequired;
extern const platform::errors::Error ErrDebComponentsRequired;
extern const platform::errors::Error ErrNuGetNameRequired;
extern const platform::errors::Error ErrNuGetURLRequired;
extern const platform::errors::Error ErrServiceNameRequired;
extern const platform::errors::Error ErrServiceEnabledAndMasked;
extern const platform::errors::Error ErrSysctlKeyRequired;
extern const platform::errors::Error ErrSysctlValueRequired;
extern const platform::errors::Error ErrKernelParamKeyRequired;
extern const platform::errors::Error ErrKernelParamValueRequired;
extern const platform::errors::Error ErrSysctlUnsafe;
extern const platform::errors::Error ErrKernelParamUnsafe;
extern const platform::errors::Error ErrRepositoryUnsafe;
extern const platform::errors::Error ErrWindowsRegistryKeyRequired;
extern const platform::errors::Error ErrWindowsRegistryNameRequired;
extern const platform::errors::Error ErrWindowsRegistryTypeInvalid;
extern const platform::errors::Error ErrWindowsAccountNameRequired;
extern const platform::errors::Error ErrWindowsAccountPasswordRequired;
extern const platform::errors::Error ErrMetadataNameRequired;
extern const platform::errors::Error ErrMetadataNameUnsafe;
extern const platform::errors::Error ErrBakeModeInvalid;
extern const platform::errors::Error ErrOVFPropertyKeyEmpty;
extern const platform::errors::Error ErrOVFPropertyKeyTooLong;
extern const platform::errors::Error ErrOVFPropertyKeyUnsafe;
extern const platform::errors::Error ErrOVFPropertyValueEmpty;
extern const platform::errors::Error ErrOVFPropertyKeyBuiltin;
extern const platform::errors::Error ErrAddonFieldMissing;
extern const platform::errors::Error ErrAddonOVFKeyTooLong;
extern const platform::errors::Error ErrAddonBundleNotFound;
extern const platform::errors::Error ErrAddonUnsafeName;
extern const platform::errors::Error ErrFileSourceRequired;
extern const platform::errors::Error ErrFileSourceScheme;
extern const platform::errors::Error ErrFileDestinationRequired;
extern const platform::errors::Error ErrFileDestinationNotAbsolute;
extern const platform::errors::Error ErrVariantNotRegistered;

// Bake metadata.
extern const platform::errors::Error ErrMetadataNameMissing;
extern const platform::errors::Error ErrK8sConfigKeyMissing;

// Server-test rendering.
extern const platform::errors::Error ErrGossRenderSpecsNotProvided;
extern const platform::errors::Error ErrGossRenderSpecsValidationFailed;
extern const platform::errors::Error ErrGossRenderSpecsGossFileNotProvided;
extern const platform::errors::Error ErrGossRenderSpecsGossVarsNotProvided;
extern const platform::errors::Error ErrGossRenderSpecsOutputPathNotProvided;
extern const platform::errors::Error ErrGossRenderSpecsManifestFileNotFound;
extern const platform::errors::Error ErrGossRenderSpecsManifestPathNotProvided;
extern const platform::errors::Error ErrGossRenderFailed;
extern const platform::errors::Error ErrGossRenderExecutionFailed;
extern const platform::errors::Error ErrGossRenderExtractTemplatesFailed;

// Image check.
extern const platform::errors::Error ErrImageCheckSpecsNotProvided;
extern const platform::errors::Error ErrImageCheckSpecsValidationFailed;
extern const platform::errors::Error ErrImageCheckSpecsImagePathNotProvided;
extern const platform::errors::Error ErrImageCheckSpecsOSTypeNotProvided;
extern const platform::errors::Error ErrImageCheckSpecsOSTypeNotSupported;
extern const platform::errors::Error ErrImageCheckSpecsGossSpecPathNotProvided;
extern const platform::errors::Error ErrImageCheckSpecsOutputDirNotProvided;
extern const platform::errors::Error ErrImageCheckSpecsVMNameNotProvided;
extern const platform::errors::Error ErrImageCheckFailed;
extern const platform::errors::Error ErrImageCheckImageConversionFailed;
extern const platform::errors::Error ErrImageCheckLimaVMStartFailed;
extern const platform::errors::Error ErrImageCheckGossExecutionFailed;
extern const platform::errors::Error ErrImageCheckResultsParseFailed;

// Server-test validator.
extern const platform::errors::Error ErrGossValidatorSpecsNotProvided;
extern const platform::errors::Error ErrGossValidatorSpecsValidationFailed;
extern const platform::errors::Error ErrGossValidatorSpecsVMNameNotProvided;
extern const platform::errors::Error ErrGossValidatorSpecsGossFileNotProvided;
extern const platform::errors::Error ErrGossValidatorSpecsGossFileNotExist;
extern const platform::errors::Error ErrGossValidatorFailed;
extern const platform::errors::Error ErrGossValidatorGossBinaryNotFound;
extern const platform::errors::Error ErrGossValidatorCopyGossFileFailed;
extern const platform::errors::Error ErrGossValidatorGossExecutionFailed;
extern const platform::errors::Error ErrGossValidatorResultParseFailed;
extern const platform::errors::Error ErrImageCheckWindowsUnsupported;

// Local virtual machines.
extern const platform::errors::Error ErrRerevizWindowsUnsupported;
extern const platform::errors::Error ErrRerevizVMNameInvalid;
/// A name the pattern allows but that limactl would read as an option; ValidateVMName's error
/// for it matches ErrRerevizVMNameInvalid as well.
extern const platform::errors::Error ErrRerevizVMNameLeadingHyphen;
extern const platform::errors::Error ErrRerevizUsernameInvalid;
extern const platform::errors::Error ErrRerevizPasswordInvalid;
extern const platform::errors::Error ErrRerevizSSHPublicKeyInvalid;

// Virtual-machine template.
extern const platform::errors::Error ErrVMTemplateGenSpecsValidationFailed;
extern const platform::errors::Error ErrVMTemplateGenSpecsOSTypeNotProvided;
extern const platform::errors::Error ErrVMTemplateGenSpecsVMNameNotProvided;
extern const platform::errors::Error ErrVMTemplateGenSpecsCPUsNotPositive;
extern const platform::errors::Error ErrVMTemplateGenSpecsMemoryNotPositive;
extern const platform::errors::Error ErrVMTemplateGenSpecsDiskNotPositive;
extern const platform::errors::Error ErrVMTemplateGenSpecsImageNotProvided;
extern const platform::errors::Error ErrVMTemplateGenFailed;
extern const platform::errors::Error ErrVMTemplateGenYAMLMarshalFailed;
extern const platform::errors::Error ErrVMTemplateGenFileWriteFailed;

// Image conversion.
extern const platform::errors::Error ErrImageConverterSpecsValidationFailed;
extern const platform::errors::Error ErrImageConverterSpecsSourcePathNotProvided;
extern const platform::errors::Error ErrImageConverterSpecsTargetFormatNotProvided;
extern const platform::errors::Error ErrImageConverterSpecsSourcePathNotExist;
extern const platform::errors::Error ErrImageConverterSpecsUnsupportedSourceFormat;
extern const platform::errors::Error ErrImageConverterSpecsUnsupportedTargetFormat;
extern const platform::errors::Error ErrImageConverterFailed;
extern const platform::errors::Error ErrImageConverterQemuImgNotFound;
extern const platform::errors::Error ErrImageConverterConversionFailed;
extern const platform::errors::Error ErrImageConverterOutputValidationFailed;

// Virtual-machine management.
extern const platform::errors::Error ErrVMManagerSpecsValidationFailed;
extern const platform::errors::Error ErrVMManagerSpecsVMNameNotProvided;
extern const platform::errors::Error ErrVMManagerSpecsOperationNotProvided;
extern const platform::errors::Error ErrVMManagerSpecsTemplatePathNotProvided;
extern const platform::errors::Error ErrVMManagerSpecsInvalidOperation;
extern const platform::errors::Error ErrVMManagerFailed;
extern const platform::errors::Error ErrVMManagerLimactlNotFound;
extern const platform::errors::Error ErrVMManagerOperationFailed;
extern const platform::errors::Error ErrVMManagerVMNotFound;
extern const platform::errors::Error ErrVMManagerVMAlreadyExists;

// Disk copy, boot marker, commands and copies.
extern const platform::errors::Error ErrVMDiskCopyLinuxOnly;
extern const platform::errors::Error ErrVMDiskCopyVirtCopyOutNotFound;
extern const platform::errors::Error ErrVMDiskCopyInstanceDiskNotFound;
extern const platform::errors::Error ErrVMDiskCopyFailed;
extern const platform::errors::Error ErrVMBootMarkerTimeout;
extern const platform::errors::Error ErrVMCommandExecutorSpecsValidationFailed;
extern const platform::errors::Error ErrVMCommandExecutorSpecsVMNameNotProvided;
extern const platform::errors::Error ErrVMCommandExecutorSpecsCommandNotProvided;
extern const platform::errors::Error ErrVMCommandExecutorSpecsInvalidExecutionMode;
extern const platform::errors::Error ErrVMCommandExecutorFailed;
extern const platform::errors::Error ErrVMCommandExecutorLimactlNotFound;
extern const platform::errors::Error ErrVMCommandExecutorExecutionFailed;
extern const platform::errors::Error ErrVMCommandExecutorVMNotRunning;
extern const platform::errors::Error ErrVMCopySpecsValidationFailed;
extern const platform::errors::Error ErrVMCopySpecsVMNameNotProvided;
extern const platform::errors::Error ErrVMCopySpecsSourceNotProvided;
extern const platform::errors::Error ErrVMCopySpecsDestinationNotProvided;
extern const platform::errors::Error ErrVMCopyFailed;
extern const platform::errors::Error ErrVMCopyLimactlNotFound;

}  // namespace pkg::types
