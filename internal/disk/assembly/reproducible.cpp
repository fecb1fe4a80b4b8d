/*
 * Derives a disk's identifiers by hashing twice. The request's size, system, layout and kernel
 * parameters plus the source date give one seed, and the seed plus a role name gives each UUID.
 * Any change to the seed text changes the identifiers of existing configurations.
 */
#include "internal/disk/assembly/reproducible.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/disk/assembly/assembly.h"
#include "platform/gocompat/strconv.h"
#include "platform/gojson/gojson.h"
#include "platform/slog/logger.h"

namespace internal::disk::assembly {

namespace slog = platform::slog;

namespace detail {

int64_t SourceDateEpoch() {
  const char* env = std::getenv("SOURCE_DATE_EPOCH");
  std::string_view value = env ? env : "";
  if (value.empty()) {
    slog::Warn("SOURCE_DATE_EPOCH not set; build will not be byte-reproducible");
    return static_cast<int64_t>(std::time(nullptr));
  }
  // Base 10 takes a sign but no prefix: "-5" parses, "0x10" does not and falls back to the clock.
  auto parsed = platform::gocompat::ParseInt(value, 10, 64);
  if (!parsed) {
    slog::Warn("SOURCE_DATE_EPOCH is not a valid integer; build will not be byte-reproducible",
               "value", value, "error", parsed.error());
    return static_cast<int64_t>(std::time(nullptr));
  }
  return *parsed;
}

std::string SeedInput(const DiskAssembleSpecs& specs, int64_t epoch) {
  nlohmann::ordered_json params = nullptr;
  // An unset list becomes null and a set but empty one becomes [], which give different seeds.
  if (!specs.GRUBConfig.KernelParameters.IsNull()) {
    params = nlohmann::ordered_json::array();
    for (const auto& p : specs.GRUBConfig.KernelParameters) params.push_back(p);
  }
  // The ordered object keeps insertion order, so the order of these assignments is part of the
  // seed.
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["disk_size_bytes"] = specs.DiskSizeBytes;
  fields["os_name"] = specs.OSName;
  fields["partition_layout"] = specs.PartitionLayout;
  fields["grub_config"] = nlohmann::ordered_json::object({{"kernel_parameters", params}});
  auto json = platform::gojson::TryMarshal(fields);
  if (!json) {
    std::fprintf(stderr, "assembly: seed fields failed to marshal for seed derivation: %s\n",
                 json.error().Message().c_str());
    std::abort();
  }
  return *json + fmt::format("{}", epoch);
}

Seed DeriveSeed(const DiskAssembleSpecs& specs, int64_t epoch) {
  std::string input = SeedInput(specs, epoch);
  Seed seed;
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), seed.data());
  return seed;
}

std::string DeriveUUID(const Seed& seed, std::string_view role) {
  // The role follows the 32 raw seed bytes, not their hexadecimal text.
  std::string input(reinterpret_cast<const char*>(seed.data()), seed.size());
  input.append(role);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> sum;
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), sum.data());
  // Sets the version and variant bits: 0xab becomes 0x4b here, and 0xff becomes 0xbf in byte 8.
  sum[6] = (sum[6] & 0x0f) | 0x40;
  sum[8] = (sum[8] & 0x3f) | 0x80;
  std::string out;
  // Only the first 16 of the 32 digest bytes are used.
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", sum[i]);
  }
  return out;
}

}  // namespace detail

ReproducibleConfig DeriveReproducibleConfig(const DiskAssembleSpecs& specs) {
  // Read once, so that the stored date is the one hashed even when it comes from the clock.
  int64_t epoch = detail::SourceDateEpoch();
  detail::Seed seed = detail::DeriveSeed(specs, epoch);
  return ReproducibleConfig{
      .SourceDateEpoch = epoch,
      .FilesystemUUID = detail::DeriveUUID(seed, RoleRoot),
      .BootUUID = detail::DeriveUUID(seed, RoleBoot),
      .EFIUUID = detail::DeriveUUID(seed, RoleEFI),
      .UsrUUID = detail::DeriveUUID(seed, RoleUsr),
  };
}

}  // namespace internal::disk::assembly
