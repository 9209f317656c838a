// The bytes pushed through the relays, their digests, and pre-touched
// buffers for the receiving ends, so that page faults do not land inside
// the timed window and the digest is taken after the clock stops.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bench {

using Digest = std::array<uint8_t, 32>;

Digest Sha256(const uint8_t* data, size_t size);
std::string DigestHex(const Digest& digest);

// Pseudo-random bytes, the same in every run.
class Payload {
public:
    explicit Payload(size_t size);
    const uint8_t* Data() const { return m_bytes.get(); }
    size_t Size() const { return m_size; }

private:
    std::unique_ptr<uint8_t[]> m_bytes;
    size_t m_size;
};

class BufferPool {
public:
    // `count` buffers of `capacity` bytes each, touched up front.
    void Reserve(size_t count, size_t capacity);
    struct Entry {
        std::unique_ptr<uint8_t[]> bytes;
        size_t capacity = 0;
    };
    // The smallest free buffer of at least `size` bytes; allocates when the
    // pool has none.
    Entry Acquire(size_t size);
    void Release(Entry buffer);

private:
    std::mutex m_mutex;
    std::vector<Entry> m_free;
};

}  // namespace bench
