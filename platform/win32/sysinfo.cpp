#include "win32/sysinfo.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/utsname.h>
#include <unistd.h>

namespace {
// The test seams are set on a test's thread and read on the relay loops
// that greet clients.
std::mutex g_sourceLock;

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

struct KernelRelease {
    DWORD major = 0, minor = 0, build = 0;
};

// Reads "6.1.0-18-amd64" as 6, 1, 0. The running kernel does not change
// under a process, so it is asked once.
const KernelRelease& kernelRelease()
{
    static const KernelRelease release = [] {
        KernelRelease r;
        utsname names{};
        if (uname(&names) != 0) return r;
        unsigned a = 0, b = 0, c = 0;
        std::sscanf(names.release, "%u.%u.%u", &a, &b, &c);
        r.major = a;
        r.minor = b;
        r.build = c;
        return r;
    }();
    return release;
}

// The C library reads a file for the processors online on every call; the
// answer is taken once, as the greeting asks for it with every session.
const SYSTEM_INFO& systemInfoOfThisMachine()
{
    static const SYSTEM_INFO info = [] {
        SYSTEM_INFO i;
        std::memset(&i, 0, sizeof(i));
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        i.dwNumberOfProcessors = online > 0 ? static_cast<DWORD>(online) : 1;
        i.dwProcessorType = processorTypeOfThisMachine();
        i.dwPageSize = static_cast<DWORD>(sysconf(_SC_PAGESIZE));
        i.dwAllocationGranularity = i.dwPageSize;
        return i;
    }();
    return info;
}
} // namespace

void GetSystemInfo(LPSYSTEM_INFO info)
{
    *info = systemInfoOfThisMachine();
    std::lock_guard guard(g_sourceLock);
    if (systemInfoSource()) systemInfoSource()(*info);
}

BOOL GetVersionExA(LPOSVERSIONINFOA record)
{
    if (!record) return FALSE;
    {
        std::lock_guard guard(g_sourceLock);
        if (versionSource()) return versionSource()(record);
    }
    if (record->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) return FALSE;
    const KernelRelease& release = kernelRelease();
    record->dwMajorVersion = release.major;
    record->dwMinorVersion = release.minor;
    record->dwBuildNumber = release.build;
    record->dwPlatformId = platform::kPlatformIdLinux;
    record->szCSDVersion[0] = '\0';
    return TRUE;
}

DWORD GetVersion()
{
    return platform::kDesktopVersionMajor | (platform::kDesktopVersionMinor << 8);
}

char* _itoa(int value, char* buffer, int radix)
{
    if (radix < 2 || radix > 36) {
        buffer[0] = '\0';
        return buffer;
    }
    // As the original runtime: only radix 10 gives negative numbers a sign;
    // other radixes show the two's-complement bits. At most 32 digits, or
    // a sign and 10, come before the terminating zero.
    constexpr int kLongest = 33;
    const std::to_chars_result written = radix == 10
        ? std::to_chars(buffer, buffer + kLongest, value)
        : std::to_chars(buffer, buffer + kLongest, static_cast<unsigned int>(value), radix);
    *written.ptr = '\0';
    return buffer;
}

namespace platform {
void SetSystemInfoForTests(std::function<void(SYSTEM_INFO&)> source)
{
    std::lock_guard guard(g_sourceLock);
    systemInfoSource() = std::move(source);
}

void SetVersionSourceForTests(std::function<BOOL(OSVERSIONINFOA*)> source)
{
    std::lock_guard guard(g_sourceLock);
    versionSource() = std::move(source);
}
} // namespace platform
