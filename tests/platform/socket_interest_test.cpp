// What a socket's owner hears when the loop's epoll set refuses to watch
// its socket for what it waits for (no room for another watch, or a
// descriptor the set does not know): the connection ends with the error,
// instead of waiting for a notification that can never come.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "afx/asyncsocket.h"
#include "qt/eventloop.h"

namespace {

constexpr int kWaitMs = 5000;

class Recorder : public CAsyncSocket {
public:
    CAsyncSocket* accepted = nullptr;
    int closes = 0;
    int closeError = 0;

    void OnAccept(int) override
    {
        if (accepted) Accept(*accepted);
    }
    void OnClose(int nErrorCode) override
    {
        ++closes;
        closeError = nErrorCode;
    }
};

TEST(SocketInterestTest, ARefusedWatchEndsTheConnectionWithItsError)
{
    ASSERT_TRUE(AfxSocketInit());
    Recorder listener, connection;
    listener.accepted = &connection;
    // What it accepts is watched for data from the start.
    ASSERT_TRUE(listener.Create(0, SOCK_STREAM, FD_ACCEPT | FD_READ | FD_WRITE | FD_CLOSE, "127.0.0.1"));
    ASSERT_EQ(0, listen(listener.m_hSocket, 5));
    CString address;
    UINT port = 0;
    ASSERT_TRUE(listener.GetSockName(address, port));

    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    ASSERT_TRUE(platform::RunUntil([&] { return connection.m_hSocket != INVALID_SOCKET; }, kWaitMs));

    // Behind the layer's back the descriptor comes to name another socket,
    // one that takes no more: the set watches the old one, and asking it
    // to watch the descriptor for room as well fails.
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair));
    const char block[4096] = {};
    while (send(pair[0], block, sizeof block, MSG_DONTWAIT) > 0) {
    }
    ASSERT_GE(dup3(pair[0], static_cast<int>(connection.m_hSocket), O_CLOEXEC), 0);
    close(pair[0]);

    EXPECT_EQ(SOCKET_ERROR, connection.Send("x", 1));
    EXPECT_EQ(WSAEWOULDBLOCK, CAsyncSocket::GetLastError());
    ASSERT_TRUE(platform::RunUntil([&] { return connection.closes > 0; }, kWaitMs));
    EXPECT_NE(0, connection.closeError);
    platform::ProcessPendingEvents();
    EXPECT_EQ(1, connection.closes);
    EXPECT_EQ(SOCKET_ERROR, connection.Send("x", 1)) << "the error stays with the connection";
    EXPECT_EQ(connection.closeError, CAsyncSocket::GetLastError());

    connection.Close();
    close(pair[1]);
    close(client);
}

} // namespace
