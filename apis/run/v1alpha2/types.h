#pragma once
// Version v1alpha2 of the release group: the generated records and their conversions to and from
// the hub (generated, with the spec conversions written by hand in types.cpp).

#include "apis/run/v1alpha2/conversion.gen.h"
#include "apis/run/v1alpha2/types.gen.h"
