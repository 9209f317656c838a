#include "relay/SendQueue.h"

BOOL CSendQueue::Write(CAsyncSocket& socket, const char* bytes, int nLength)
{
    Hold(bytes, nLength);
    return Flush(socket);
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
        // The connection is broken: nothing can reach that peer any more,
        // and its own close notice ends the session.
        m_strBytes.Empty();
        return TRUE;
    }
    m_strBytes = m_strBytes.Mid(nSent);
    return m_strBytes.IsEmpty();
}
