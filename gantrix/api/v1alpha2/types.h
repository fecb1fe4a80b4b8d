#pragma once
// The older version of the operator API: the generated records and the operations written by hand.

#include "gantrix/api/v1alpha2/types.gen.h"
