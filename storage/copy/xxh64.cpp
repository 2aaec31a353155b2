/*
 * Hashes a string in one pass: from 32 bytes up, four lanes each take eight bytes of every block
 * and are then folded into one word; what is left over goes in by steps of 8, 4 and 1 bytes, and a
 * last mix spreads the bits. The arithmetic is unsigned and has to wrap modulo 2^64.
 */
#include "storage/copy/xxh64.h"

#include <cstring>

namespace quorvel::copying {

namespace {

constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ull, P2 = 0xC2B2AE3D27D4EB4Full,
                        P3 = 0x165667B19E3779F9ull, P4 = 0x85EBCA77C2B2AE63ull,
                        P5 = 0x27D4EB2F165667C5ull;

// Needs r from 1 to 63: with 0 the right shift would be by 64, which is undefined for this type.
std::uint64_t rotl(std::uint64_t x, int r) {
    return (x << r) | (x >> (64 - r));
}

// Little-endian, whatever the alignment.
template <typename Word>
std::uint64_t read_le(const unsigned char* p) {
    Word v;
    // Copied instead of read through a cast pointer, which would be undefined where p is
    // unaligned.
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    if constexpr (sizeof v == 8) {
        v = __builtin_bswap64(v);
    } else {
        v = __builtin_bswap32(v);
    }
#endif
    return v;
}

std::uint64_t round64(std::uint64_t acc, std::uint64_t input) {
    return rotl(acc + input * P2, 31) * P1;
}

std::uint64_t merge64(std::uint64_t acc, std::uint64_t lane) {
    return (acc ^ round64(0, lane)) * P1 + P4;
}

}  // namespace

std::uint64_t xxh64(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = p + text.size();
    std::uint64_t h;
    if (text.size() >= 32) {
        std::uint64_t v1 = P1 + P2, v2 = P2, v3 = 0, v4 = 0 - P1;
        for (; end - p >= 32; p += 32) {
            v1 = round64(v1, read_le<std::uint64_t>(p));
            v2 = round64(v2, read_le<std::uint64_t>(p + 8));
            v3 = round64(v3, read_le<std::uint64_t>(p + 16));
            v4 = round64(v4, read_le<std::uint64_t>(p + 24));
        }
        h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
        h = merge64(merge64(merge64(merge64(h, v1), v2), v3), v4);
    } else {
        h = P5;
    }
    // The tail is under 32 bytes here. A text of 45 bytes takes one block of 32, one step of 8,
    // one of 4 and one single byte.
    h += text.size();
    for (; end - p >= 8; p += 8) {
        h = rotl(h ^ round64(0, read_le<std::uint64_t>(p)), 27) * P1 + P4;
    }
    if (end - p >= 4) {
        h = rotl(h ^ (read_le<std::uint32_t>(p) * P1), 23) * P2 + P3;
        p += 4;
    }
    for (; p < end; ++p) {
        h = rotl(h ^ (*p * P5), 11) * P1;
    }
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    return h ^ (h >> 32);
}

}  // namespace quorvel::copying
