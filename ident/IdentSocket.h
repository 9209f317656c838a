// CIdentSocket: the ident responder. One class, two roles: the listener
// (the console's member, made so by Start) and the query connections it
// accepts, heap objects that answer one query and are deleted when closed.
#pragma once

#include "afx/asyncsocket.h"

class CIdentSocket : public CAsyncSocket {
public:
    CIdentSocket();
    ~CIdentSocket() override;

    // Makes this object the ident listener on `port`, all interfaces.
    void Start(UINT port);

    // The peer's address in dotted decimal, without the port; empty when
    // the peer's name cannot be read.
    CString GetPeerAddress();

    void OnReceive(int nErrorCode) override;
    void OnAccept(int nErrorCode) override;
    void OnClose(int nErrorCode) override;

    // A query connection that has sent nothing for this long is closed, so
    // silent peers cannot use up the process's descriptors.
    static constexpr DWORD kIdleTimeoutMs = 60000;

    // Test seams: the millisecond clock idle time is measured by (set it
    // while no query connection is open; null restores the real one), and
    // the number of open query connections.
    static void SetClockForTests(DWORD (*pfnNow)());
    static int GetQueryCountForTests();

private:
    void ReceiveAndAnswer();
    void CloseQuery();
    static void CloseIdleQueries();
};
