#include "pkg/types/bake_specs.h"

namespace pkg::types {

// The rules of each specification are not part of this build yet. Refuse rather than let an
// unchecked specification through.
namespace {
platform::errors::Status NotAvailable() {
  return platform::errors::Fail(platform::errors::New("bakery/bake_specs: validation rules are not available"));
}
}  // namespace

platform::errors::Status LumoraBakeSpecs::Validate() const { return NotAvailable(); }
platform::errors::Status UbuntuBakeSpecs::Validate() const { return NotAvailable(); }
platform::errors::Status RhelBakeSpecs::Validate() const { return NotAvailable(); }
platform::errors::Status WindowsBakeSpecs::Validate() const { return NotAvailable(); }

}  // namespace pkg::types
