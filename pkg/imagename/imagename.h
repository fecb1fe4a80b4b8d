#pragma once
// What an image name may hold. The name (metadata.name of a configuration) names the artefacts
// folder and the files in it ("<name>.ova", "<name>-disk1.vmdk", …), members of the OVA archive,
// and stands quoted in the VMDK's descriptor; the standard OVA names the release after the suffix
// that ends it. The validation, the OVA stage and vmdk-convert ask these rules, so that a name the
// validation passes is one every later stage can use.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace pkg::imagename {

/// The longest image name, in bytes. The longest file named after an image ("<name>.ova.sha256")
/// and the hidden temporary name beside it that a write takes on file systems without unnamed
/// files (".<file>.tmp-" and 16 hexadecimal digits) then stay within the 255 bytes of a file name.
inline constexpr std::size_t kMaxBytes = 255 - 11 - 22;

/// Why name cannot be used; empty when it can. A name is one element of a path (not empty, not
/// "." or "..", no "/"), valid UTF-8 without double quotes or control characters (C0, DEL and
/// C1), and at most max_bytes long. The reason reads after the quoted name ("holds a double
/// quote", "is longer than 222 bytes").
std::string Fault(std::string_view name, std::size_t max_bytes = kMaxBytes);

/// The release suffix that ends name, after which the standard OVA names the release: with
/// "---" in the name, the last "-" piece after the first "---" when that part has more than one
/// piece; otherwise the last "-" piece when it is a letter, letters or digits, a dot and digits
/// ("rel.1"). Anything else fails with "metadata name <name> is not specified in correct format".
platform::errors::Result<std::string> ReleaseSuffix(std::string_view name);

}  // namespace pkg::imagename
