// What a libsystemd cursor says of its entry, read from its text
// ("s=SEQNUM_ID;i=SEQNUM;b=BOOT_ID;m=MONOTONIC;t=REALTIME;x=XOR_HASH", the
// numbers hexadecimal). Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace journal {

// The value a cursor holds under key (what follows "t=" for "t"), or
// nullopt.
std::optional<std::string_view> CursorValue(std::string_view cursor, std::string_view key);

// A cursor's hexadecimal number named key, or nullopt.
std::optional<uint64_t> CursorNumber(std::string_view cursor, std::string_view key);

// The entries strictly between two libsystemd cursors by their sequence
// numbers; nullopt when the cursors do not carry the same sequence-number
// ID (different journals, or a journal started afresh) or are not in that
// order.
std::optional<uint64_t> EntriesBetween(std::string_view older, std::string_view newer);

}  // namespace journal
