// Cluster hash slots: CRC16 (XMODEM) of the key modulo 16384. When the key
// holds a non-empty hash tag, the text between the first '{' and the next '}',
// only the tag is hashed, so "{user}:a" and "{user}:b" share a slot.
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillon::redisdb {

inline constexpr int kSlotCount = 16384;

uint16_t Crc16(std::string_view data);
int KeySlot(std::string_view key);

}  // namespace quillon::redisdb
