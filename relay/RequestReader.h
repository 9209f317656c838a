// CRequestReader: a client's request line, read from its bytes as they
// arrive and without a socket. Telnet commands sent before the line (a
// telnet client negotiates before the user types) were the client's talk
// with the relay, which answers none of them: they are read and dropped,
// as is everything else before the line's end, so a destination's first
// bytes are what the client sent after its request. Zero bytes are left
// out, and what follows the line feed is passed on once the line is
// complete.
#pragma once

#include <string>

#include "afx/cstring.h"

class CRequestReader {
public:
    // What one chunk gave.
    struct Result {
        // The line feed was in this chunk: the host and port can be read.
        bool bComplete = false;
        // More than kMaxRequestBytes came without a line feed.
        bool bOverflowed = false;
        // Bytes for the destination: once complete, everything after the
        // line feed.
        std::string passOn;
    };

    // Takes the next chunk; after a complete line or an overflow, no more.
    Result Take(const char* bytes, int nLength);

    // The request text as the client typed it, telnet commands and zero
    // bytes left out; without trailing white space once complete or
    // overflowed.
    const CString& GetText() const { return m_strRequest; }
    // Host text before the first blank (empty without one), and port text
    // from the last blank on (the whole line without one); trailing white
    // space is not part of either. Meant for a complete or overflowed line.
    CString GetHost() const;
    CString GetPort() const;

    // A client that sends more than this without a line feed is refused.
    static constexpr int kMaxRequestBytes = 1024;

private:
    CString m_strRequest;
    // Where the telnet command reader stands between chunks.
    int m_nTelnetState = 0;
    // Bytes received before the line's end.
    int m_nRequestBytes = 0;
};
