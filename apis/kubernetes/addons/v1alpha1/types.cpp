/*
 * Builds the key of an output resource and answers whether it is skipped, under which policy, and
 * which input it repeats over.
 */
#include "apis/kubernetes/addons/v1alpha1/types.h"

#include <fmt/format.h>

namespace apis::kubernetes::addons::v1alpha1 {

// The supervisor output wins when both are set. A target key has a fourth part even when its
// namespace is empty, as in v1/ConfigMap/cfg/.
std::string TemplateOutputResource::Key() const {
  if (const auto& o = supervisor_namespace_output) return fmt::format("{}/{}/{}", o->api_version, o->kind, o->name);
  if (const auto& o = target_cluster_output)
    return fmt::format("{}/{}/{}/{}", o->api_version, o->kind, o->name, o->namespace_);
  return {};
}

bool HasInputName(const RenderForEach* r) { return r && !r->input_name.empty(); }

bool HasSkipCondition(const TemplateOutputResource* r) { return r && !r->skip_condition.template_.empty(); }

SkipPolicy SkipConditionPolicy(const TemplateOutputResource* r) {
  // A policy counts here even without a template, though HasSkipCondition is then false.
  if (r && !r->skip_condition.policy.empty()) return r->skip_condition.policy;
  return SkipPolicy(kDefaultSkipPolicy);
}

bool HasRenderForEachInput(const TemplateOutputResource* r) {
  return r && r->render_for_each && HasInputName(&*r->render_for_each);
}

std::string RenderForEachInputName(const TemplateOutputResource* r) {
  if (!r || !r->render_for_each) return {};
  return r->render_for_each->input_name;
}

}  // namespace apis::kubernetes::addons::v1alpha1
