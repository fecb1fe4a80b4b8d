#pragma once
// Defaulting of a decoded Image: what a key left out of the file stands for.

#include "api/v1alpha1/types.h"

namespace api::v1alpha1 {

/// Default disk size: 20Gi, written back as a plain decimal number of bytes.
inline constexpr int64_t DefaultDiskSizeBytes = int64_t{20} * 1024 * 1024 * 1024;
/// Default virtual hardware version of the OVA.
inline constexpr int64_t DefaultDravoVersion = 21;
/// Default repository priority, in place of 0.
inline constexpr int32_t DefaultRepomdPriority = 99;

/// An empty apiVersion becomes imageconfiguration.corvan.com/v1alpha1, an empty kind Image.
void SetDefaults_Image(Image& obj);

/// In order: an absent diskSize becomes 20Gi (decimal notation); an absent
/// customOVFProperties gets virtual hardware version 21 (a given one is kept, even 0); an
/// absent repositorySpec becomes one with both lifecycles "alwaysKeep", a given one gets
/// "alwaysKeep" for an empty lifecycle and, in every repomd, enabled true when absent,
/// priority 99 for 0 and sslVerify true; an absent windowsProperties becomes an empty record.
void SetDefaults_Spec(Spec& obj);

/// SetDefaults_Image, then SetDefaults_Spec on its spec.
void SetObjectDefaults_Image(Image& obj);

}  // namespace api::v1alpha1
