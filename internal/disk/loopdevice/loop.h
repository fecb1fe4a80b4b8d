#pragma once
// Finding a free loop device and binding the raw disk file to it.

#include <string>

#include "internal/disk/loopdevice/host.h"
#include "platform/errors/errors.h"

namespace internal::disk::loopdevice {

/// An open loop device ("/dev/loop3"). The caller closes fd through the host.
struct LoopDevice {
  int fd = -1;
  std::string path;
};

extern const platform::errors::Error ErrNoFreeLoopDevice;

/// The free device the loop-control device offers (asked again, a few times, when another
/// process took the one it named first), or else the first free one of /dev/loop0..255
/// (ErrNoFreeLoopDevice when none is).
platform::errors::Result<LoopDevice> NextFreeLoopDevice(Host& host);

/// The device LOOP_CTL_GET_FREE names, when it opens and is really free.
platform::errors::Result<LoopDevice> TryLoopControl(Host& host);

/// The first of /dev/loop0..255 that opens and has no file bound.
platform::errors::Result<LoopDevice> EnumerateLoopDevices(Host& host);

/// Binds the open raw disk file to the open loop device.
platform::errors::Status AttachLoopDevice(Host& host, int loop_fd, int file_fd);

/// A free loop device with the open raw disk file bound to it. Another process (a second bake,
/// losetup) may take the device named free before the file is bound; the bind then fails busy
/// and the next free device is tried, a few times. On failure the device tried last is named in
/// *tried.
platform::errors::Result<LoopDevice> AttachToFreeLoopDevice(Host& host, int file_fd, std::string* tried = nullptr);

/// "/dev/loop3" and 2 give "/dev/loop3p2".
std::string PartitionPath(const std::string& loop_path, int number);

}  // namespace internal::disk::loopdevice
