// Handles the layer gives out (windows, menus, icons, device contexts):
// numbers that are never reused while the program runs, so a stale handle
// never reaches a newer object, each kind counting from a base of its own
// so a handle of one kind is not taken for another. Internal to the layer.
#pragma once

#include <cstdint>
#include <map>

namespace platform {

template <class Handle, class Value>
class HandleTable {
public:
    explicit HandleTable(uintptr_t first) : m_next(first) {}

    Handle Add(Value value = {})
    {
        const uintptr_t key = m_next;
        m_next += 4;
        m_entries.emplace(key, std::move(value));
        return reinterpret_cast<Handle>(key);
    }

    // Null for a handle that names nothing (or no longer does).
    Value* Find(Handle handle)
    {
        auto it = m_entries.find(reinterpret_cast<uintptr_t>(handle));
        return it == m_entries.end() ? nullptr : &it->second;
    }

    bool Remove(Handle handle) { return m_entries.erase(reinterpret_cast<uintptr_t>(handle)) != 0; }

    // The handle given out last of those still held, or null.
    Handle Newest() const { return m_entries.empty() ? nullptr : reinterpret_cast<Handle>(m_entries.rbegin()->first); }

private:
    uintptr_t m_next;
    std::map<uintptr_t, Value> m_entries;
};

} // namespace platform
