// Flavours whose graphs are not part of this build yet: choosing one fails, naming it.
#include "internal/docker/baker.h"

namespace internal::docker {

namespace errors = platform::errors;

errors::Result<std::unique_ptr<LinuxBaker>> NewUbuntuBaker(const Context&, const BasicBakerInput&, const std::string&) {
  return errors::Fail(errors::New("ubuntu baker: the ubuntu flavour is not available in this build"));
}

}  // namespace internal::docker
