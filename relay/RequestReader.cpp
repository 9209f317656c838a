#include "relay/RequestReader.h"

namespace {
// Telnet commands.
constexpr unsigned char kIac = 0xFF;
constexpr unsigned char kSe = 0xF0;
constexpr unsigned char kSb = 0xFA;
constexpr unsigned char kWill = 0xFB;
constexpr unsigned char kDont = 0xFE;

enum TelnetState { kText, kAfterIac, kOptionByte, kSubnegotiation, kSubnegotiationIac };
} // namespace

CRequestReader::Result CRequestReader::Take(const char* bytes, int nLength)
{
    Result result;
    int nLineEnd = -1;
    for (int i = 0; i < nLength && nLineEnd < 0; ++i) {
        const unsigned char ch = static_cast<unsigned char>(bytes[i]);
        switch (m_nTelnetState) {
        case kText:
            if (ch == kIac) {
                m_nTelnetState = kAfterIac;
            } else if (ch != 0) {
                m_strRequest += static_cast<char>(ch);
                if (ch == '\n') nLineEnd = i;
            }
            break;
        case kAfterIac:
            if (ch == kIac) { // an escaped data byte 0xFF
                m_strRequest += static_cast<char>(ch);
                m_nTelnetState = kText;
                break;
            }
            m_nTelnetState = ch == kSb ? kSubnegotiation : (ch >= kWill && ch <= kDont) ? kOptionByte : kText;
            break;
        case kOptionByte:
            m_nTelnetState = kText;
            break;
        case kSubnegotiation:
            if (ch == kIac) m_nTelnetState = kSubnegotiationIac;
            break;
        case kSubnegotiationIac:
            m_nTelnetState = ch == kSe ? kText : kSubnegotiation;
            break;
        }
        if (nLineEnd < 0 && ++m_nRequestBytes > kMaxRequestBytes) break;
    }
    if (nLineEnd < 0) {
        result.bOverflowed = m_nRequestBytes > kMaxRequestBytes;
        if (result.bOverflowed) m_strRequest.TrimRight();
        return result;
    }
    m_strRequest.TrimRight();
    result.bComplete = true;
    result.passOn.append(bytes + nLineEnd + 1, static_cast<size_t>(nLength - nLineEnd - 1));
    return result;
}

CString CRequestReader::GetHost() const
{
    const CString& strText = m_strRequest;
    const int nFirstBlank = strText.Find(' ');
    return nFirstBlank < 0 ? CString() : strText.Left(nFirstBlank);
}

CString CRequestReader::GetPort() const
{
    const CString& strText = m_strRequest;
    const int nLastBlank = strText.ReverseFind(' ');
    // The blank stays in front: "host 80" gives " 80", so whoever converts it must accept a
    // leading blank.
    return nLastBlank < 0 ? strText : strText.Mid(nLastBlank);
}
