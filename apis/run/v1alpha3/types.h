#pragma once
// The hub version of the release group (generated records) and the operations written by hand.

#include "apis/run/v1alpha3/types.gen.h"

namespace apis::run::v1alpha3 {

/// How many of the three value sources are given (a present, empty inline map counts); 0 for an
/// absent ValuesFrom.
int CountFields(const ValuesFrom* v);

}  // namespace apis::run::v1alpha3
