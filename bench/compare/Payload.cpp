/*
 * Generates the deterministic bytes to send, hashes buffers with SHA-256 and keeps a mutex-guarded
 * list of reusable receive buffers. Reserve fills that list, Acquire moves an entry out of it and
 * Release moves it back, so a buffer has one owner at a time.
 */
#include "Payload.h"

#include <algorithm>
#include <cstring>
#include <openssl/evp.h>

namespace bench {

Digest Sha256(const uint8_t* data, size_t size) {
    Digest digest{};
    unsigned int length = 0;
    EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

std::string DigestHex(const Digest& digest) {
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (uint8_t b : digest) {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

Payload::Payload(size_t size) : m_bytes(new uint8_t[size]), m_size(size) {
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The last copy is cut to what remains: for size 20 the third step, at i = 16, writes 4
        // bytes.
        std::memcpy(m_bytes.get() + i, &state, std::min<size_t>(8, size - i));
    }
}

void BufferPool::Reserve(size_t count, size_t capacity) {
    std::lock_guard lock(m_mutex);
    for (size_t i = 0; i < count; ++i) {
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[capacity]);
        // new leaves the bytes uninitialised; writing them here makes the kernel map the pages
        // now.
        std::memset(bytes.get(), 0, capacity);
        m_free.push_back({std::move(bytes), capacity});
    }
}

BufferPool::Entry BufferPool::Acquire(size_t size) {
    {
        std::lock_guard lock(m_mutex);
        auto best = m_free.end();
        for (auto it = m_free.begin(); it != m_free.end(); ++it)
            if (it->capacity >= size && (best == m_free.end() || it->capacity < best->capacity))
                best = it;
        if (best != m_free.end()) {
            Entry entry = std::move(*best);
            m_free.erase(best);
            return entry;
        }
    }
    // Reached without the lock held; Release later adds this buffer to the pool as well.
    return {std::unique_ptr<uint8_t[]>(new uint8_t[size]), size};
}

void BufferPool::Release(Entry buffer) {
    std::lock_guard lock(m_mutex);
    m_free.push_back(std::move(buffer));
}

}  // namespace bench
