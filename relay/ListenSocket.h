// CListenSocket: the relay's listening socket and its table of sessions.
// It greets each client with a description of the host and keeps the
// sessions in the order they were accepted; the ident responder asks it
// whether a port pair is one of the relay's outgoing connections.
#pragma once

#include "afx/asyncsocket.h"

class CClientSocket;

// "single-processor" ... "quad-processor"; "multi-processor" otherwise.
CString GetProcessorWord(UINT nCount);

class CListenSocket : public CAsyncSocket {
public:
    CListenSocket();
    ~CListenSocket() override;

    void Start(UINT nPort, CString strAddress);
    void OnAccept(int nErrorCode) override;
    void RemoveSession(int nIndex);
    // Ends every session: both connections closed, the table emptied.
    void CloseAllSessions();
    int FindTunnel(int localPort, int remotePort);
    CString GetOsDescription();

    static constexpr int kMaxSessions = 100;

    int m_nCount;
    CClientSocket* m_sessions[kMaxSessions];

private:
    CString MakeGreeting();
    void TurnAway();
};
