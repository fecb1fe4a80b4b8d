#pragma once
// The members of the sysprep answers that v1alpha2 and v1alpha6 name alike, copied in either
// direction by the conversions of both versions.

namespace gantrix::api::v1alpha2::sysprep::conversion {

/// The user data's names and product ID.
template <typename From, typename To>
void CopyUserData(const From& in, To& out) {
  out.full_name = in.full_name;
  out.org_name = in.org_name;
  out.product_id = in.product_id;
}

/// The identification without its domain (the machine's network carries that).
template <typename From, typename To>
void CopyIdentification(const From& in, To& out) {
  out.domain_admin = in.domain_admin;
  out.domain_admin_password = in.domain_admin_password;
  out.domain_ou = in.domain_ou;
  out.join_workgroup = in.join_workgroup;
}

}  // namespace gantrix::api::v1alpha2::sysprep::conversion
