// SHA-256 for comparing large streams: all at once, or fed piece by piece
// as the bytes go by.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

class Sha256 {
public:
    Sha256();
    void Update(const void* bytes, size_t length);
    // The digest of everything fed so far; feeding may go on afterwards.
    std::array<uint8_t, 32> Digest() const;

private:
    void Compress(const uint8_t* block);

    std::array<uint32_t, 8> m_state;
    uint8_t m_block[64];
    size_t m_fill = 0;
    uint64_t m_length = 0;
};

// SHA-256 of a byte string, as lowercase hex.
std::string Sha256Hex(std::string_view bytes);

} // namespace testsupport
