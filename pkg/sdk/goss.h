#pragma once
// The programming interface of the server-test tools.

#include "pkg/types/goss_check.h"
#include "platform/errors/errors.h"

namespace pkg::sdk {

/// Boots the image of specs and runs its server-test suite against it (see
/// internal::goss::CheckImage); errors are wrapped as "sdk.GossCheckImage: <cause>".
platform::errors::Result<pkg::types::ImageGossCheckResponse> GossCheckImage(const pkg::types::AnyImageGossCheck* specs);

/// Renders the server-test suite of specs into one file (see internal::goss::Render). No specs:
/// ErrGossRenderSpecsNotProvided; other errors are wrapped as "sdk.RenderGoss: <cause>".
platform::errors::Result<pkg::types::GossRenderResponse> RenderGoss(const pkg::types::AnyGossRender* specs);

}  // namespace pkg::sdk
