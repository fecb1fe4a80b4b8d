#pragma once
// The sysprep answers of v1alpha6 converted into those of v1alpha2.

#include "gantrix/api/v1alpha2/sysprep/types.gen.h"
#include "gantrix/api/v1alpha6/sysprep/types.gen.h"
#include "pkg/api/runtime/scheme.h"
#include "platform/errors/errors.h"

namespace gantrix::api::v1alpha2::sysprep::conversion::v1alpha6 {

/// Fills the v1alpha2 record `out` from `in`: the run-once commands when `in` has them, always a
/// present user data, the identification with an empty domain to join. The password expiry and
/// the script text have no place in v1alpha2 and are dropped. Never fails; the scope is not read.
::platform::errors::Status Convert_sysprep_Sysprep_To_sysprep_Sysprep(const ::gantrix::api::v1alpha6::sysprep::Sysprep& in,
                                                                      ::gantrix::api::v1alpha2::sysprep::Sysprep* out,
                                                                      ::pkg::api::runtime::ConversionScope* s);

}  // namespace gantrix::api::v1alpha2::sysprep::conversion::v1alpha6
