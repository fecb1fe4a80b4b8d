#pragma once
// The files of a ready disk-transfer lease: which device URL each file goes to or comes from.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/gourl/url.h"
#include "stratolink/oxla25/types/records/HttpNfcLeaseInfo.gen.h"
#include "stratolink/oxla25/types/records/OvfFileItem.gen.h"

namespace stratolink::nfc {

namespace errors = ::platform::errors;
namespace types = ::stratolink::oxla25::types;

/// One file of a transfer before it carries a report channel.
struct DeviceFile {
  types::OvfFileItem Item;
  ::platform::gourl::URL URL;
  /// The certificate thumbprint of its device URL (imports only).
  std::string Thumbprint;
  /// The same for imports and exports: the certificate its transfer trusts for its URL's host.
  std::string Trusted;
};

/// What the device URLs of a lease give.
struct DeviceFiles {
  /// In the order of the device URLs.
  std::vector<DeviceFile> Files;
};

/// Reads a device URL's text (a client's ParseURL: a host "*" becomes the client's).
using URLParser = std::function<errors::Result<::platform::gourl::URL>(std::string_view)>;

/// The files of info's device URLs. Without items (an export) every device URL is a file: its
/// `key` as device, its `targetId` as path (else the last "/"-separated element of its URL) and
/// its `fileSize` as size (else `totalDiskCapacityInKB` × 1024, the largest size there is when
/// that overflows). With items (an import) a device URL gives the first item whose `deviceId` is
/// its `importKey`, with its thumbprint; one that no item matches gives nothing. Either way a
/// file carries its device URL's thumbprint as the one its transfer trusts. The first URL that
/// does not parse ends it with its error.
errors::Result<DeviceFiles> MapDeviceUrls(const types::HttpNfcLeaseInfo& info, const std::vector<types::OvfFileItem>& items,
                                          const URLParser& parse);

}  // namespace stratolink::nfc
