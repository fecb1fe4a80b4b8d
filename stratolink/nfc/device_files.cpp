/*
 * Turns a lease's device URLs into transfer files in one pass, keeping their order. An empty item
 * list makes an item from each device's own fields; otherwise the device's import key picks one of
 * the caller's items.
 */
#include "stratolink/nfc/device_files.h"

#include <limits>

namespace stratolink::nfc {

namespace {

/// kb × 1024, saturated: a capacity from the server must not overflow.
std::int64_t KiBToBytes(std::int64_t kb) {
  std::int64_t bytes = 0;
  // The builtin reports overflow by returning true, and the sign of kb then picks the limit.
  if (__builtin_mul_overflow(kb, std::int64_t{1024}, &bytes))
    return kb < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return bytes;
}

std::string LastElement(std::string_view url) {
  const std::size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

}  // namespace

errors::Result<DeviceFiles> MapDeviceUrls(const types::HttpNfcLeaseInfo& info, const std::vector<types::OvfFileItem>& items,
                                          const URLParser& parse) {
  DeviceFiles out;
  for (std::size_t i = 0; i < info.DeviceUrl.size(); ++i) {
    const types::HttpNfcLeaseDeviceUrl& device = info.DeviceUrl[i];
    auto u = parse(device.Url);
    // Parsing comes before matching, so a bad URL fails the whole call even if no item wants that
    // device.
    if (!u) return errors::Fail(u.error());
    if (items.empty()) {
      types::OvfFileItem item;
      item.DeviceId = device.Key;
      item.Path = device.TargetId.empty() ? LastElement(device.Url) : device.TargetId;
      item.Size = device.FileSize == 0 ? KiBToBytes(info.TotalDiskCapacityInKB) : device.FileSize;
      out.Files.push_back(DeviceFile{std::move(item), std::move(*u), "", device.SslThumbprint});
      continue;
    }
    for (const types::OvfFileItem& item : items) {
      if (item.DeviceId != device.ImportKey) continue;
      out.Files.push_back(DeviceFile{item, std::move(*u), device.SslThumbprint, device.SslThumbprint});
      // Ends at the first match, which also keeps *u from being moved from twice.
      break;
    }
  }
  return out;
}

}  // namespace stratolink::nfc
