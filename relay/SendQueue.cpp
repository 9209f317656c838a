#include "relay/SendQueue.h"

BOOL CSendQueue::Write(CAsyncSocket& socket, const char* bytes, int nLength)
{
    if (!m_strBytes.IsEmpty()) {
        Hold(bytes, nLength);
        return Flush(socket);
    }
    // Nothing waits: offer the bytes as they are, and keep only what the
    // socket does not take.
    int nSent = socket.Send(bytes, nLength);
    if (nSent == SOCKET_ERROR) {
        if (CAsyncSocket::GetLastError() != WSAEWOULDBLOCK) {
            m_bBroken = TRUE;
            return TRUE;
        }
        nSent = 0;
    }
    if (nSent < nLength) Hold(bytes + nSent, nLength - nSent);
    return m_strBytes.IsEmpty();
}

void CSendQueue::Hold(const char* bytes, int nLength)
{
    m_strBytes.Append(bytes, nLength);
}

BOOL CSendQueue::Flush(CAsyncSocket& socket)
{
    if (m_strBytes.IsEmpty()) return TRUE;
    int nSent = socket.Send(m_strBytes.GetString(), m_strBytes.GetLength());
    if (nSent == SOCKET_ERROR) {
        if (CAsyncSocket::GetLastError() == WSAEWOULDBLOCK) return FALSE;
        // The connection is broken: nothing can reach that peer any more.
        m_strBytes.Empty();
        m_bBroken = TRUE;
        return TRUE;
    }
    m_strBytes = m_strBytes.Mid(nSent);
    return m_strBytes.IsEmpty();
}
