#include "pkg/types/errors.h"

#include <cstddef>

#include "platform/errors/constant.h"

namespace pkg::types {

using platform::errors::ConstantError;
using platform::errors::Error;

// Every sentinel here is a constant of the program: the compiler makes the implementations, all
// in one array so that one destructor is registered for them at start, and only the Error naming
// each is set at start. The package's errors cost no allocation.
namespace {

enum ErrorIndex : std::size_t {
#define PKG_TYPES_ERROR(name, text) k##name,
#include "pkg/types/errors.inc"
#undef PKG_TYPES_ERROR
};

constinit const ConstantError kErrors[] = {
#define PKG_TYPES_ERROR(name, text) ConstantError{text},
#include "pkg/types/errors.inc"
#undef PKG_TYPES_ERROR
};

}  // namespace

#define PKG_TYPES_ERROR(name, text) const Error name = platform::errors::Constant(kErrors[k##name]);
#include "pkg/types/errors.inc"
#undef PKG_TYPES_ERROR

}  // namespace pkg::types
