/*
 * Copies the hub's sysprep answers back into the v1alpha2 record, part by part. The two records
 * differ in what may be absent: run-once is optional only in the hub, user data only in v1alpha2.
 */
#include "gantrix/api/v1alpha2/sysprep/conversion/v1alpha6/conversion.h"

namespace gantrix::api::v1alpha2::sysprep::conversion::v1alpha6 {

::platform::errors::Status Convert_sysprep_Sysprep_To_sysprep_Sysprep(const ::gantrix::api::v1alpha6::sysprep::Sysprep& in,
                                                                      ::gantrix::api::v1alpha2::sysprep::Sysprep* out,
                                                                      ::pkg::api::runtime::ConversionScope*) {
  if (in.gui_run_once) out->gui_run_once.commands = in.gui_run_once->commands;
  out->gui_unattended = in.gui_unattended;
  out->license_file_print_data = in.license_file_print_data;
  // The hub has no way to say that user data is absent, so a v1alpha2 record that had none returns
  // from a round trip with one present.
  auto& user = out->user_data.emplace();
  user.full_name = in.user_data.full_name;
  user.org_name = in.user_data.org_name;
  user.product_id = in.user_data.product_id;
  if (in.identification) {
    auto& id = out->identification.emplace();
    id.domain_admin = in.identification->domain_admin;
    id.domain_admin_password = in.identification->domain_admin_password;
    id.domain_ou = in.identification->domain_ou;
    id.join_workgroup = in.identification->join_workgroup;
  }
  return {};
}

}  // namespace gantrix::api::v1alpha2::sysprep::conversion::v1alpha6
