#include "platform/gocompat/binary.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace platform::gocompat::little_endian {
namespace {

TEST(LittleEndian, LeastSignificantByteFirstAndBack) {
  std::array<uint8_t, 10> buf{};
  buf.fill(0xAA);
  PutUint64(buf.data() + 1, 0x0102030405060708ull);
  EXPECT_EQ(buf, (std::array<uint8_t, 10>{0xAA, 8, 7, 6, 5, 4, 3, 2, 1, 0xAA}));
  EXPECT_EQ(Uint64(buf.data() + 1), 0x0102030405060708ull);

  PutUint32(buf.data(), 0xFFFFFFFEu);
  EXPECT_EQ(buf[0], 0xFE);
  EXPECT_EQ(buf[3], 0xFF);
  EXPECT_EQ(Uint32(buf.data()), 0xFFFFFFFEu);

  char text[2];
  PutUint16(text, 0x8001);
  EXPECT_EQ(text[0], 0x01);
  EXPECT_EQ(static_cast<uint8_t>(text[1]), 0x80);
  EXPECT_EQ(Uint16(text), 0x8001);
  // Bytes of a signed char buffer with the top bit set must not sign-extend into higher bytes.
  char high[8] = {-1, -1, -1, -1, 0, 0, 0, 0};
  EXPECT_EQ(Uint64(high), 0xFFFFFFFFull);
}

}  // namespace
}  // namespace platform::gocompat::little_endian
