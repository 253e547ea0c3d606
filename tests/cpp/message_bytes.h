// message_bytes.h -- test messages for the decoder tests.
//
// Thread rules: none; plain functions.
#ifndef FRAMELINK_TESTS_MESSAGE_BYTES_H
#define FRAMELINK_TESTS_MESSAGE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <vector>

// n message bytes, varied by salt, that never hold 0x55: no false header
// hides in a payload.
inline std::vector<uint8_t> message_of(size_t n, uint8_t salt = 0)
{
    std::vector<uint8_t> m(n);
    for (size_t i = 0; i < n; ++i) {
        const auto b = static_cast<uint8_t>(i * 31 + 7 + salt);
        m[i] = b == 0x55 ? 0x56 : b;
    }
    return m;
}

#endif // FRAMELINK_TESTS_MESSAGE_BYTES_H
