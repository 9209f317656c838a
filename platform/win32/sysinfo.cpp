#include "win32/sysinfo.h"

#include <cstdio>
#include <cstring>
#include <sys/utsname.h>
#include <unistd.h>

namespace {
std::function<void(SYSTEM_INFO&)>& systemInfoSource()
{
    static std::function<void(SYSTEM_INFO&)> source;
    return source;
}

std::function<BOOL(OSVERSIONINFOA*)>& versionSource()
{
    static std::function<BOOL(OSVERSIONINFOA*)> source;
    return source;
}

DWORD processorTypeOfThisMachine()
{
#if defined(__x86_64__)
    return PROCESSOR_AMD_X8664;
#elif defined(__i386__)
    return PROCESSOR_INTEL_PENTIUM;
#elif defined(__aarch64__) || defined(__arm__)
    return PROCESSOR_ARM;
#else
    return 0;
#endif
}

// Reads "6.1.0-18-amd64" as 6, 1, 0.
void kernelRelease(DWORD& major, DWORD& minor, DWORD& build)
{
    major = minor = build = 0;
    utsname names{};
    if (uname(&names) != 0) return;
    unsigned a = 0, b = 0, c = 0;
    std::sscanf(names.release, "%u.%u.%u", &a, &b, &c);
    major = a;
    minor = b;
    build = c;
}
} // namespace

void GetSystemInfo(LPSYSTEM_INFO info)
{
    std::memset(info, 0, sizeof(*info));
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    info->dwNumberOfProcessors = online > 0 ? static_cast<DWORD>(online) : 1;
    info->dwProcessorType = processorTypeOfThisMachine();
    info->dwPageSize = static_cast<DWORD>(sysconf(_SC_PAGESIZE));
    info->dwAllocationGranularity = info->dwPageSize;
    if (systemInfoSource()) systemInfoSource()(*info);
}

BOOL GetVersionExA(LPOSVERSIONINFOA record)
{
    if (!record) return FALSE;
    if (versionSource()) return versionSource()(record);
    if (record->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) return FALSE;
    kernelRelease(record->dwMajorVersion, record->dwMinorVersion, record->dwBuildNumber);
    record->dwPlatformId = platform::kPlatformIdLinux;
    record->szCSDVersion[0] = '\0';
    return TRUE;
}

DWORD GetVersion()
{
    OSVERSIONINFOA record{};
    record.dwOSVersionInfoSize = sizeof(record);
    if (!GetVersionExA(&record)) return 0;
    return (record.dwMajorVersion & 0xFF) | ((record.dwMinorVersion & 0xFF) << 8) |
           ((record.dwBuildNumber & 0x7FFF) << 16);
}

char* _itoa(int value, char* buffer, int radix)
{
    if (radix < 2 || radix > 36) {
        buffer[0] = '\0';
        return buffer;
    }
    // As the original runtime: only radix 10 gives negative numbers a sign;
    // other radixes show the two's-complement bits.
    bool negative = radix == 10 && value < 0;
    unsigned int magnitude = negative ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
    char digits[40];
    int count = 0;
    do {
        unsigned int digit = magnitude % static_cast<unsigned int>(radix);
        digits[count++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
        magnitude /= static_cast<unsigned int>(radix);
    } while (magnitude);
    char* out = buffer;
    if (negative) *out++ = '-';
    while (count) *out++ = digits[--count];
    *out = '\0';
    return buffer;
}

namespace platform {
void SetSystemInfoForTests(std::function<void(SYSTEM_INFO&)> source)
{
    systemInfoSource() = std::move(source);
}

void SetVersionSourceForTests(std::function<BOOL(OSVERSIONINFOA*)> source)
{
    versionSource() = std::move(source);
}
} // namespace platform
