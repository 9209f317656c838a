/*
 * Asks the system afresh on each call and turns the answers into greeting text; DescribeHost joins
 * the other two functions' results, and nothing is kept between calls.
 */
#include "relay/HostDescription.h"

#include <cstring>

#include "win32/sysinfo.h"

CString GetProcessorWord(UINT nCount)
{
    // The subtraction is unsigned, so a count of 0 wraps to the maximum and gives
    // "multi-processor".
    switch (nCount - 1u) {
    case 0: return "single-processor";
    case 1: return "dual-processor";
    case 2: return "trio-processor";
    case 3: return "quad-processor";
    default: return "multi-processor";
    }
}

CString GetOsDescription()
{
    CString strResult;
    OSVERSIONINFOEX osvi;
    std::memset(&osvi, 0, sizeof(osvi));
    osvi.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEX);
    const BOOL bExtended = GetVersionEx(reinterpret_cast<OSVERSIONINFO*>(&osvi));
    if (!bExtended) {
        // The size field tells the call which structure it gets, so the shorter one is tried next.
        osvi.dwOSVersionInfoSize = sizeof(OSVERSIONINFO);
        if (!GetVersionEx(reinterpret_cast<OSVERSIONINFO*>(&osvi))) return strResult;
    }
    switch (osvi.dwPlatformId) {
    case VER_PLATFORM_WIN32s:
        strResult += "Microsoft Win32s ";
        break;
    case VER_PLATFORM_WIN32_WINDOWS:
        // Version 4.0 is named 95; 4.10 is named 98, as is any major version above 4.
        if (osvi.dwMajorVersion > 4 || (osvi.dwMajorVersion == 4 && osvi.dwMinorVersion != 0))
            strResult += "Microsoft Windows 98 ";
        else
            strResult += "Microsoft Windows 95 ";
        break;
    case VER_PLATFORM_WIN32_NT:
        strResult += "Microsoft Windows NT ";
        break;
    default:
        break;
    }
    CString strVersion;
    // Only the build's low 16 bits are printed: 0x040A08AE gives 2222.
    strVersion.Format("version %d.%d (Build %d) ", static_cast<int>(osvi.dwMajorVersion),
                      static_cast<int>(osvi.dwMinorVersion), static_cast<int>(osvi.dwBuildNumber & 0xFFFF));
    strResult += strVersion;
    // The shorter structure has no service pack fields, so the text then ends without this
    // newline.
    if (bExtended) {
        CString strServicePack;
        strServicePack.Format("Service Pack %d.%d\n", osvi.wServicePackMajor, osvi.wServicePackMinor);
        strResult += strServicePack;
    }
    return strResult;
}

CString DescribeHost()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    CString strHost;
    // The temporaries behind both GetString pointers live until Format returns.
    strHost.Format("\n\rRunning on a %s %u machine under\n\r%s", GetProcessorWord(info.dwNumberOfProcessors).GetString(),
                   static_cast<unsigned>(info.dwProcessorType), GetOsDescription().GetString());
    return strHost;
}
