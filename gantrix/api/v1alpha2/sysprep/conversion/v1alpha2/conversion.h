#pragma once
// The sysprep answers of v1alpha2 converted into those of v1alpha6.

#include "gantrix/api/v1alpha2/sysprep/types.gen.h"
#include "gantrix/api/v1alpha6/sysprep/types.gen.h"
#include "pkg/api/runtime/scheme.h"
#include "platform/errors/errors.h"

namespace gantrix::api::v1alpha2::sysprep::conversion::v1alpha2 {

/// Fills the v1alpha6 record `out` from `in`: the run-once commands only when `in` has a command
/// list, the user data only when `in` has some, the identification without its domain (the
/// machine's network carries that). Never fails; the scope is not read.
::platform::errors::Status Convert_sysprep_Sysprep_To_sysprep_Sysprep(const ::gantrix::api::v1alpha2::sysprep::Sysprep& in,
                                                                      ::gantrix::api::v1alpha6::sysprep::Sysprep* out,
                                                                      ::pkg::api::runtime::ConversionScope* s);

}  // namespace gantrix::api::v1alpha2::sysprep::conversion::v1alpha2
