// Flavours whose graphs are not part of this build yet: choosing one fails, naming it.
#include "internal/docker/baker.h"

namespace internal::docker {

namespace errors = platform::errors;

errors::Result<std::unique_ptr<LinuxBaker>> NewRhelBaker(const BasicBakerInput&) {
  return errors::Fail(errors::New("rhel baker: the rhel flavour is not available in this build"));
}

errors::Result<std::unique_ptr<LinuxBaker>> NewLumoraBaker(const BasicBakerInput&, const std::string&,
                                                           const std::string&,
                                                           std::shared_ptr<const pkg::types::DiskLayout>) {
  return errors::Fail(errors::New("lumora baker: the lumora flavour is not available in this build"));
}

}  // namespace internal::docker
