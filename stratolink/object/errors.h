#pragma once
// Error values of the object wrappers that callers recognise by identity.

#include "platform/errors/errors.h"

namespace stratolink::object {

/// What a wrapper returns when the target's product or version lacks the feature asked for:
/// "product/version specific feature not supported by target". One value; compare with it.
extern const platform::errors::Error ErrUnsupportedFeature;

}  // namespace stratolink::object
