/*
 * Passes server-test checks and renderings on to the internal package, refusing null
 * specifications first and putting the name of the public function before other errors.
 */
#include "pkg/sdk/goss.h"

#include "internal/goss/goss.h"
#include "internal/goss/render.h"
#include "pkg/types/errors.h"

namespace pkg::sdk {

namespace errors = platform::errors;

errors::Result<pkg::types::ImageGossCheckResponse> GossCheckImage(const pkg::types::AnyImageGossCheck* specs) {
  // Returned without the prefix, so the error is exactly this sentinel.
  if (!specs) return errors::Fail(pkg::types::ErrImageCheckSpecsNotProvided);
  auto r = internal::goss::CheckImage(specs);
  // Wrapping keeps the cause reachable: errors::Is still finds the internal sentinels behind the
  // prefix.
  if (!r) return errors::Fail(errors::Errorf("sdk.GossCheckImage: {}", r.error()));
  return r;
}

errors::Result<pkg::types::GossRenderResponse> RenderGoss(const pkg::types::AnyGossRender* specs) {
  if (!specs) return errors::Fail(pkg::types::ErrGossRenderSpecsNotProvided);
  auto r = internal::goss::Render(specs);
  if (!r) return errors::Fail(errors::Errorf("sdk.RenderGoss: {}", r.error()));
  return r;
}

}  // namespace pkg::sdk
