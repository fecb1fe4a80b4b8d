/*
 * Writes a partition table to the disk behind a loop device and has partx refresh the kernel's
 * partition devices. Partition and PartitionWithUsr only pick the layout for PartitionTable, where
 * the order counts: partx -a reads the table from the device, so the table must be written first.
 */
#include "internal/disk/loopdevice/partition.h"

#include "platform/slog/logger.h"

namespace internal::disk::loopdevice {

namespace errors = platform::errors;

errors::Status PartitionTable(const platform::context::Context& ctx, Host& host,
                              const std::string& loop_path, uint64_t boot_bytes, uint64_t esp_bytes,
                              bool immutable) {
  if (auto layout = host.WritePartitionTable(loop_path, boot_bytes, esp_bytes, immutable); !layout)
    return errors::Fail(errors::Errorf("error writing GPT table: {}", layout.error()));
  // There may be no old partition devices to drop, so a failure here is only logged and the add
  // below decides the result.
  if (auto s = host.QuietRun(ctx, "partx", {"-d", loop_path}); !s)
    platform::slog::Debug("loopdevice: partx -d failed, continuing", "path", loop_path, "error",
                          s.error());
  if (auto s = host.QuietRun(ctx, "partx", {"-a", loop_path}); !s)
    return errors::Fail(errors::Errorf("error running command: {}", s.error()));
  return {};
}

errors::Status Partition(const platform::context::Context& ctx, Host& host,
                         const std::string& loop_path, uint64_t boot_bytes, uint64_t esp_bytes) {
  return PartitionTable(ctx, host, loop_path, boot_bytes, esp_bytes, false);
}

errors::Status PartitionWithUsr(const platform::context::Context& ctx, Host& host,
                                const std::string& loop_path, uint64_t boot_bytes,
                                uint64_t esp_bytes) {
  return PartitionTable(ctx, host, loop_path, boot_bytes, esp_bytes, true);
}

}  // namespace internal::disk::loopdevice
