/*
 * Copies the v1alpha2 sysprep answers into the hub's record, using the shared templates for user
 * data and identification. Optional parts missing from `in` leave their counterparts in `out` as
 * they were, so a caller who wants only the source's values passes a fresh record.
 */
#include "gantrix/api/v1alpha2/sysprep/conversion/v1alpha2/conversion.h"

#include "gantrix/api/v1alpha2/sysprep/conversion/fields.h"

namespace gantrix::api::v1alpha2::sysprep::conversion::v1alpha2 {

::platform::errors::Status Convert_sysprep_Sysprep_To_sysprep_Sysprep(const ::gantrix::api::v1alpha2::sysprep::Sysprep& in,
                                                                      ::gantrix::api::v1alpha6::sysprep::Sysprep* out,
                                                                      ::pkg::api::runtime::ConversionScope*) {
  // A present command list, even an empty one, makes the run-once record differ from the empty one.
  if (in.gui_run_once.commands) out->gui_run_once.emplace().commands = in.gui_run_once.commands;
  out->gui_unattended = in.gui_unattended;
  out->license_file_print_data = in.license_file_print_data;
  // The hub holds user data by value, so it cannot record that the source had none.
  if (in.user_data) CopyUserData(*in.user_data, out->user_data);
  if (in.identification) CopyIdentification(*in.identification, out->identification.emplace());
  return {};
}

}  // namespace gantrix::api::v1alpha2::sysprep::conversion::v1alpha2
