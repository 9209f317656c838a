// System information as the application asks for it.
#pragma once

#include <functional>
#include <optional>

#include "win32/windef.h"

struct SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    void* lpMinimumApplicationAddress;
    void* lpMaximumApplicationAddress;
    uintptr_t dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};
typedef SYSTEM_INFO* LPSYSTEM_INFO;

#define PROCESSOR_INTEL_386 386
#define PROCESSOR_INTEL_486 486
#define PROCESSOR_INTEL_PENTIUM 586
#define PROCESSOR_INTEL_IA64 2200
#define PROCESSOR_AMD_X8664 8664
#define PROCESSOR_ARM 2577 // the number used for ARM processors

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

// The plain version record (148 bytes) and the extended one (156 bytes),
// laid out so the plain one is the start of the extended one.
struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
};
struct OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOA) == 148);
static_assert(sizeof(OSVERSIONINFOEXA) == 156);
typedef OSVERSIONINFOA OSVERSIONINFO;
typedef OSVERSIONINFOEXA OSVERSIONINFOEX;
typedef OSVERSIONINFOA* LPOSVERSIONINFOA;
typedef OSVERSIONINFOA* LPOSVERSIONINFO;

// Processors online and the processor type number of this architecture.
void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo);

// On Linux the record tells the running kernel: its release numbers as
// major, minor and build, and a platform id outside 0-2 (this is none of
// the original platforms). The extended request is not supported and
// fails; the plain one succeeds.
BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);
inline BOOL GetVersionEx(LPOSVERSIONINFOA lpVersionInformation) { return GetVersionExA(lpVersionInformation); }

// Major version in the low byte, minor in the next. Its one reader asks
// whether the desktop has a notification area, so it tells the level of
// the desktop features this layer gives (4.0: notification icons), not
// the kernel's release, which says nothing about them.
DWORD GetVersion();

// Integer to text in the given radix (2 to 36), as the C runtime of the
// original platform has it.
char* _itoa(int value, char* buffer, int radix);

namespace platform {
// Platform id reported for Linux.
constexpr DWORD kPlatformIdLinux = 3;
// The level of the desktop features this layer gives, as GetVersion tells it.
constexpr DWORD kDesktopVersionMajor = 4;
constexpr DWORD kDesktopVersionMinor = 0;

// Test seams: replace what GetSystemInfo and GetVersionExA report. A
// version source gets the record with its size field set and returns
// the call's result. Pass nullptr / empty to go back to the real ones.
void SetSystemInfoForTests(std::function<void(SYSTEM_INFO&)> source);
void SetVersionSourceForTests(std::function<BOOL(OSVERSIONINFOA*)> source);
} // namespace platform
