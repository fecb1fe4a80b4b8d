/*
 * Finds a loop device with no file bound and binds the raw disk file to it. AttachToFreeLoopDevice
 * drives the work: it takes an open device from NextFreeLoopDevice, which asks the control device
 * first and scans the numbered devices when that fails, and then binds the file. Devices that are
 * passed over are closed, so the one returned is the only descriptor opened here that stays open.
 */
#include "internal/disk/loopdevice/loop.h"
#include "platform/gocompat/strconv.h"

#include <fmt/format.h>

#include <cerrno>

namespace internal::disk::loopdevice {

namespace errors = platform::errors;

const errors::Error ErrNoFreeLoopDevice =
    errors::New("loopdevice: no free loop device found in /dev/loop0..255");

namespace {
const errors::Error ErrLoopDeviceInUse = errors::New("is already in use");
}  // namespace

errors::Result<LoopDevice> TryLoopControl(Host& host) {
  auto control = host.Open("/dev/loop-control");
  if (!control) return errors::Fail(errors::Errorf("open /dev/loop-control: {}", control.error()));
  auto number = host.LoopCtlGetFree(*control);
  host.Close(*control);
  if (!number) return errors::Fail(errors::Errorf("LOOP_CTL_GET_FREE: {}", number.error()));
  // The call can succeed and still give no usable number; without this check -1 would become the
  // path /dev/loop-1.
  if (*number < 0) return errors::Fail(errors::Errorf("LOOP_CTL_GET_FREE: {}", Errno(ENODEV)));

  std::string path = fmt::format("/dev/loop{}", *number);
  auto fd = host.Open(path);
  if (!fd) return errors::Fail(errors::Errorf("open loop device {}: {}", platform::gocompat::QuoteIfUnprintable(path), fd.error()));
  auto status = host.LoopGetStatus(*fd);
  // A bound device answers the query, so success here means taken. An error other than ENXIO also
  // ends as "in use", which makes NextFreeLoopDevice ask again.
  if (!status && ErrnoIs(status.error(), ENXIO)) return LoopDevice{*fd, path};
  host.Close(*fd);
  return errors::Fail(errors::Errorf("loop device {} {}", platform::gocompat::QuoteIfUnprintable(path), ErrLoopDeviceInUse));
}

errors::Result<LoopDevice> EnumerateLoopDevices(Host& host) {
  for (int i = 0; i < 256; ++i) {
    std::string path = fmt::format("/dev/loop{}", i);
    auto fd = host.Open(path);
    if (!fd) continue;
    auto status = host.LoopGetStatus(*fd);
    if (!status && ErrnoIs(status.error(), ENXIO)) return LoopDevice{*fd, path};
    host.Close(*fd);
  }
  return errors::Fail(ErrNoFreeLoopDevice);
}

errors::Result<LoopDevice> NextFreeLoopDevice(Host& host) {
  // Another process (a second bake, losetup) may take the device the control device named
  // before it is opened here; the control device then names another, or makes a new one.
  constexpr int kAttempts = 16;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto dev = TryLoopControl(host);
    if (dev) return dev;
    // errors::Is still finds the sentinel inside the formatted message. Other failures, such as a
    // missing control device, go straight to the scan.
    if (!errors::Is(dev.error(), ErrLoopDeviceInUse)) break;
  }
  return EnumerateLoopDevices(host);
}

errors::Status AttachLoopDevice(Host& host, int loop_fd, int file_fd) {
  return host.LoopSetFd(loop_fd, file_fd);
}

errors::Result<LoopDevice> AttachToFreeLoopDevice(Host& host, int file_fd, std::string* tried) {
  constexpr int kAttempts = 16;
  for (int attempt = 1;; ++attempt) {
    auto dev = NextFreeLoopDevice(host);
    if (!dev) return dev;
    if (tried) *tried = dev->path;
    auto st = AttachLoopDevice(host, dev->fd, file_fd);
    if (st) return dev;
    host.Close(dev->fd);
    // Only EBUSY means that another process was faster. Other errors, and the sixteenth busy bind,
    // go to the caller unchanged.
    if (!ErrnoIs(st.error(), EBUSY) || attempt == kAttempts) return errors::Fail(st.error());
  }
}

std::string PartitionPath(const std::string& loop_path, int number) {
  return fmt::format("{}p{}", loop_path, number);
}

}  // namespace internal::disk::loopdevice
