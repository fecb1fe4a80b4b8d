/*
 * Counts the given value sources; a secret counts when its reference is not empty.
 */
#include "apis/run/v1alpha3/types.h"

namespace apis::run::v1alpha3 {

int CountFields(const ValuesFrom* v) {
  if (!v) return 0;
  return (v->inline_.present() ? 1 : 0) + (v->secret_ref.empty() ? 0 : 1) + (v->provider_ref ? 1 : 0);
}

}  // namespace apis::run::v1alpha3
