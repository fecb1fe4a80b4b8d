#pragma once
// Data types of the platform API, all of them: the generated records (types.yaml), the type
// registry, the reference and value helpers of the package. A source that names a few records
// includes their own headers instead ("stratolink/oxla25/types/records/<Name>.gen.h"), with
// registry.h, reference.h or values.h for the helpers it calls.

#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/types.gen.h"
#include "stratolink/oxla25/types/values.h"
