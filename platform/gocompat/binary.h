#pragma once
// Little-endian integers in byte buffers, as Go's binary.LittleEndian reads and writes them:
// on-disk formats (partition tables, disk images) store their fields this way whatever the host.

#include <cstddef>
#include <cstdint>

namespace platform::gocompat::little_endian {

namespace detail {

template <typename T>
constexpr void Put(void* out, T v) {
  auto* b = static_cast<unsigned char*>(out);
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
}

template <typename T>
constexpr T Get(const void* in) {
  const auto* b = static_cast<const unsigned char*>(in);
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(T{b[i]} << (8 * i));
  return v;
}

}  // namespace detail

/// Writes v into the 2, 4 or 8 bytes at out, least significant byte first.
inline void PutUint16(void* out, uint16_t v) { detail::Put(out, v); }
inline void PutUint32(void* out, uint32_t v) { detail::Put(out, v); }
inline void PutUint64(void* out, uint64_t v) { detail::Put(out, v); }

/// The value of the 2, 4 or 8 bytes at in, least significant byte first.
inline uint16_t Uint16(const void* in) { return detail::Get<uint16_t>(in); }
inline uint32_t Uint32(const void* in) { return detail::Get<uint32_t>(in); }
inline uint64_t Uint64(const void* in) { return detail::Get<uint64_t>(in); }

}  // namespace platform::gocompat::little_endian
