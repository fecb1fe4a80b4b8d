#pragma once
// The add-on group (generated records) and the operations of its output resources, written by
// hand. Each operation but Key accepts an absent record.

#include <string>

#include "apis/kubernetes/addons/v1alpha1/types.gen.h"

namespace apis::kubernetes::addons::v1alpha1 {

/// The skip policy that applies when a skip condition names none.
inline constexpr std::string_view kDefaultSkipPolicy = "Delete";

/// Whether `r` is present and names an input.
bool HasInputName(const RenderForEach* r);

/// Whether the output has a skip condition: its template is not empty (a policy alone does not
/// count). False for an absent output.
bool HasSkipCondition(const TemplateOutputResource* r);
/// The skip condition's policy when it names one, else "Delete" (also for an absent output).
SkipPolicy SkipConditionPolicy(const TemplateOutputResource* r);
/// Whether the output is rendered once for each item of a named input.
bool HasRenderForEachInput(const TemplateOutputResource* r);
/// The input named by renderForEach when that is present (even when empty); else empty text.
std::string RenderForEachInputName(const TemplateOutputResource* r);

}  // namespace apis::kubernetes::addons::v1alpha1
