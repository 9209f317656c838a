// SHA-256 of a byte string, as lowercase hex; for comparing large streams.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {
std::string Sha256Hex(std::string_view bytes);
} // namespace testsupport
