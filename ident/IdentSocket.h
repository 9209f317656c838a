// CIdentSocket: the ident responder. One class, two roles: the listener
// (the console's member, made so by Start) and the query connections it
// accepts, heap objects that answer one query and are deleted when closed.
// A port pair is ours when the relay listener it is given holds a session
// with that outgoing connection, and the connection's far end is the host
// that asks.
#pragma once

#include "afx/asyncsocket.h"
#include "relay/ListenSocket.h"
#include "relay/ServiceReport.h"

class CIdentSocket : public CAsyncSocket {
public:
    CIdentSocket();
    ~CIdentSocket() override;

    // Makes this object the ident listener on `port`, all IPv4 interfaces,
    // with a second listener beside it for IPv6 peers.
    void Start(UINT port);
    // Where the responder reports (the silent report until set), and the
    // relay listener it asks (none: no pair is ours). Set them before
    // Start; both must outlive the responder.
    void SetReport(CServiceReport* pReport);
    void SetListener(CListenSocket* pListener) { m_pListener = pListener; }
    // Closes the listener (both of them) or the query connection.
    void Close() override;

    // The peer's address in dotted decimal, without the port; empty when
    // the peer's name cannot be read.
    CString GetPeerAddress();

    void OnReceive(int nErrorCode) override;
    void OnAccept(int nErrorCode) override;
    void OnClose(int nErrorCode) override;

    // A query connection that has sent nothing for this long is closed; and
    // at most this many are open at once: a new one closes the one idle
    // longest first. So silent peers cannot use up the process's
    // descriptors, and cannot keep a real query out.
    static constexpr DWORD kIdleTimeoutMs = 60000;
    static constexpr int kMaxQueries = 64;

    // Test seams: the millisecond clock idle time is measured by (set it
    // while no query connection is open; null restores the real one), and
    // the number of open query connections.
    static void SetClockForTests(DWORD (*pfnNow)());
    static int GetQueryCountForTests();

private:
    // The IPv6 listener beside this IPv4 one, while it listens.
    CIdentSocket* m_pIPv6Listener = nullptr;
    CServiceReport* m_pReport = &CServiceReport::Silent();
    CListenSocket* m_pListener = nullptr;

    // A listener's connections report and ask where it does.
    void ShareWiring(CIdentSocket& other) const;

    void ReceiveAndAnswer();
    // A reply Send did not take whole is logged.
    void ReportUnsentReply(int nSent, int nLength);
    void CloseQuery();
    static void CloseIdleQueries();
    static void CloseLongestIdleQuery();
};
