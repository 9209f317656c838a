// CSendQueue: the bytes a socket could not take yet. A relay that reads
// only while its queue toward the other side is empty holds at most about
// one chunk per direction, and loses nothing when a peer reads slowly.
#pragma once

#include "afx/asyncsocket.h"

class CSendQueue {
public:
    // Sends what is queued, then `bytes`; keeps whatever the socket does
    // not take. TRUE when nothing is left waiting.
    BOOL Write(CAsyncSocket& socket, const char* bytes, int nLength);
    // Keeps `bytes` without sending (the socket is not connected yet).
    void Hold(const char* bytes, int nLength);
    // Sends what is queued; TRUE when nothing is left waiting.
    BOOL Flush(CAsyncSocket& socket);

    BOOL IsEmpty() const { return m_strBytes.IsEmpty(); }
    int GetLength() const { return m_strBytes.GetLength(); }
    void Empty() { m_strBytes.Empty(); }
    // A send failed for good (the peer reset): nothing reaches it any more.
    BOOL IsBroken() const { return m_bBroken; }

private:
    CString m_strBytes;
    BOOL m_bBroken = FALSE;
};
