/*
 * Builds the shared unsupported-feature error on a constant that constinit guarantees is
 * initialised before any dynamic initialiser runs.
 */
#include "stratolink/object/errors.h"

#include "platform/errors/constant.h"

namespace stratolink::object {

namespace {
constinit const platform::errors::ConstantError kUnsupportedFeature{
    "product/version specific feature not supported by target"};
}  // namespace

const platform::errors::Error ErrUnsupportedFeature =
    platform::errors::Constant(kUnsupportedFeature);

}  // namespace stratolink::object
