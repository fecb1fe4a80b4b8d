#include "pkg/sdk/goss.h"

#include "internal/goss/goss.h"
#include "pkg/types/errors.h"

namespace pkg::sdk {

namespace errors = platform::errors;

errors::Result<pkg::types::ImageGossCheckResponse> GossCheckImage(const pkg::types::AnyImageGossCheck* specs) {
  if (!specs) return errors::Fail(pkg::types::ErrImageCheckSpecsNotProvided);
  auto r = internal::goss::CheckImage(specs);
  if (!r) return errors::Fail(errors::Errorf("sdk.GossCheckImage: {}", r.error()));
  return r;
}

}  // namespace pkg::sdk
