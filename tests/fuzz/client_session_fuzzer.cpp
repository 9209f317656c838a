// Drives one real relay session per input over loopback: a client
// connects to the relay's listener, sends the input in chunks (before,
// inside and after its request line), ends, and the session must go away
// with every descriptor it held, having greeted the client first and, when
// it got through, delivered every byte the client sent after its request
// line (the telnet commands before it were for the relay, and go no
// further). The session runs on one relay loop, which accepts it from the
// real listener, as the program's do; the harness looks into it only on
// that loop. The one destination is an echo server on 127.0.0.1 port 7,
// so "127.0.0.1 7" tunnels and other ports are refused.
//
// Input layout: byte 0 picks how the rest is sent:
//   bits 0-2  number of leading chunks; each takes its length (1-256) from
//             one following byte, and whatever is left is the last chunk;
//   bit 3     the client ends with a reset instead of closing its side;
//   bit 4     chunks follow each other without waiting for the relay.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "relay/ClientSocket.h"
#include "relay/ListenSocket.h"
#include "relay/OrderedReport.h"

using namespace fuzzsupport;

namespace {

const std::string kGreetingStart = "\n\r\n\rWelcome to Quorvane ";

// Echoes every byte on its own thread and closes a connection once its
// peer has. Lives for the whole process.
class EchoDestination {
public:
    bool Start()
    {
        const testsupport::ListenOptions options{.backlog = 16, .reuseAddress = true};
        uint16_t port = 7;
        m_listenFd = testsupport::ListenOnLoopback(port, options);
        if (m_listenFd < 0) {
            // Outside a network namespace of our own port 7 is not ours.
            port = 0;
            m_listenFd = testsupport::ListenOnLoopback(port, options);
            if (m_listenFd < 0) return false;
        }
        m_port = port;
        m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wakeFd < 0) return false;
        std::thread([this] { Run(); }).detach();
        return true;
    }
    // Readable after a connection came or went, so the loop need not
    // wait out its tick to see it.
    int WakeFd() const { return m_wakeFd; }
    unsigned Port() const { return m_port; }
    int OpenConnections() const { return m_open.load(); }
    int AcceptedConnections() const { return m_accepted.load(); }
    // Everything the last closed connection received.
    std::string LastReceived() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastReceived;
    }
    // Drops what closed connections received (each input starts afresh).
    void ForgetReceived()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_receivedByPort.clear();
    }
    // Everything the closed connection from this peer port received: a
    // session's own connection, whatever others came late or early. Taken
    // once; a later connection from the same port starts afresh.
    bool ReceivedFrom(unsigned peerPort, std::string& out)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_receivedByPort.find(peerPort);
        if (it == m_receivedByPort.end()) return false;
        out = std::move(it->second);
        m_receivedByPort.erase(it);
        return true;
    }

private:
    void Run()
    {
        std::vector<int> conns;
        std::vector<unsigned> ports;
        std::vector<std::string> received;
        for (;;) {
            std::vector<pollfd> fds{{m_listenFd, POLLIN, 0}};
            for (int fd : conns) fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents & POLLIN) {
                sockaddr_in peer{};
                socklen_t peerLength = sizeof(peer);
                int fd = accept4(m_listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
                if (fd >= 0) {
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_receivedByPort.erase(ntohs(peer.sin_port));
                    }
                    conns.push_back(fd);
                    ports.push_back(ntohs(peer.sin_port));
                    received.emplace_back();
                    ++m_accepted;
                    ++m_open;
                    Wake();
                }
            }
            for (size_t i = fds.size() - 1; i >= 1; --i) {
                if (!fds[i].revents) continue;
                if (!Echo(fds[i].fd, received[i - 1])) {
                    close(fds[i].fd);
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_receivedByPort[ports[i - 1]] = received[i - 1];
                        m_lastReceived = std::move(received[i - 1]);
                    }
                    conns.erase(conns.begin() + static_cast<long>(i - 1));
                    ports.erase(ports.begin() + static_cast<long>(i - 1));
                    received.erase(received.begin() + static_cast<long>(i - 1));
                    --m_open;
                    Wake();
                }
            }
        }
    }
    void Wake()
    {
        uint64_t one = 1;
        (void)!write(m_wakeFd, &one, sizeof one);
    }
    // False once the peer has ended.
    static bool Echo(int fd, std::string& received)
    {
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        if (n == 0) return false;
        received.append(buffer, static_cast<size_t>(n));
        // Blocking is fine here: the relay always reads its remote leg
        // again once the client has taken the previous chunk.
        for (ssize_t done = 0; done < n;) {
            ssize_t m = send(fd, buffer + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
            if (m <= 0) {
                TakeTheRest(fd, received);
                return false;
            }
            done += m;
        }
        return true;
    }
    // The relay has gone: keep what had already arrived, so only bytes
    // that never reached this side count as lost.
    static void TakeTheRest(int fd, std::string& received)
    {
        char buffer[4096];
        for (int i = 0; i < 100000; ++i) {
            ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n <= 0) return;
            received.append(buffer, static_cast<size_t>(n));
        }
    }

    int m_listenFd = -1;
    int m_wakeFd = -1;
    unsigned m_port = 0;
    std::atomic<int> m_open{0};
    std::atomic<int> m_accepted{0};
    mutable std::mutex m_mutex;
    std::string m_lastReceived;
    std::map<unsigned, std::string> m_receivedByPort;
};

// What a tunnelled session owes its destination, read off the client's
// bytes as telnet frames them: every byte after the request line's end
// (a line feed inside a telnet command ends no line).
std::string DueToDestination(const std::string& stream)
{
    enum { kData, kCommand, kOption, kSub, kSubIac } state = kData;
    for (size_t i = 0; i < stream.size(); ++i) {
        const unsigned char ch = static_cast<unsigned char>(stream[i]);
        switch (state) {
        case kData:
            if (ch == 0xFF) state = kCommand;
            else if (ch == '\n') return stream.substr(i + 1);
            break;
        case kCommand:
            if (ch == 0xFF) { state = kData; break; } // a data byte 0xFF
            state = ch == 0xFA ? kSub : (ch >= 0xFB && ch <= 0xFE) ? kOption : kData;
            break;
        case kOption:
            state = kData;
            break;
        case kSub:
            if (ch == 0xFF) state = kSubIac;
            break;
        case kSubIac:
            state = ch == 0xF0 ? kData : kSub;
            break;
        }
    }
    return {};
}

struct Harness {
    EchoDestination* pDestination = new EchoDestination; // never freed: its thread runs on
    unsigned relayPort = 0;
    int baselineDescriptors = 0;
};

// Inputs name any host at all, and the relay connects where they say; so
// this runs only where loopback is the whole network.
bool OnlyLoopback()
{
    ifaddrs* pList = nullptr;
    if (getifaddrs(&pList) != 0) return false;
    bool bOnly = true;
    for (ifaddrs* p = pList; p; p = p->ifa_next) {
        if (!(p->ifa_flags & IFF_LOOPBACK) && (p->ifa_flags & IFF_UP)) bOnly = false;
    }
    freeifaddrs(pList);
    return bOnly;
}

// The relay's one ordered stream, delivering to Recorded() on the
// harness's thread. Never freed, like the listener that reports to it.
COrderedReport& Ordered()
{
    static COrderedReport* s_pLog = new COrderedReport(&Recorded());
    return *s_pLog;
}

CListenSocket& Listener()
{
    // Never freed: the relay serves the whole run, on one relay loop.
    static CListenSocket* s_pListener = [] {
        auto* pListener = new CListenSocket;
        pListener->SetReport(&Ordered());
        pListener->SetRelayLoopCount(1);
        return pListener;
    }();
    return *s_pListener;
}

Harness& GetHarness()
{
    static Harness* pHarness = [] {
        if (!OnlyLoopback())
            Fail("this target connects wherever its inputs say: run it in a network namespace with only "
                 "loopback (tests/netns-run.sh)");
        auto* h = new Harness;
        EnsureSockets();
        if (!h->pDestination->Start()) Fail("the echo destination could not listen");
        if (h->pDestination->Port() != 7)
            std::fprintf(stderr, "echo destination on port %u (port 7 was not free): requests for port 7 "
                                 "are refused, so tunnels are not reached\n", h->pDestination->Port());
        const int wakeFd = h->pDestination->WakeFd();
        platform::WatchReadable(wakeFd, [wakeFd] {
            uint64_t count = 0;
            (void)!read(wakeFd, &count, sizeof count);
        });
        Listener().Start(0, "127.0.0.1");
        CString strAddress;
        UINT nPort = 0;
        if (!Listener().GetSockName(strAddress, nPort)) Fail("the relay did not start");
        h->relayPort = nPort;
        platform::ProcessPendingEvents();
        h->baselineDescriptors = CountOpenDescriptors();
        return h;
    }();
    return *pHarness;
}

struct Plan {
    std::vector<std::string> chunks;
    bool bReset = false;
    bool bNoWait = false;
};

Plan MakePlan(const uint8_t* data, size_t size)
{
    Plan plan;
    if (size == 0) return plan;
    const uint8_t header = data[0];
    plan.bReset = header & 0x08;
    plan.bNoWait = header & 0x10;
    size_t pos = 1;
    std::vector<size_t> lengths;
    for (int i = 0; i < (header & 0x07) && pos < size; ++i) lengths.push_back(size_t(data[pos++]) + 1);
    for (size_t length : lengths) {
        if (pos >= size) break;
        length = std::min(length, size - pos);
        plan.chunks.emplace_back(reinterpret_cast<const char*>(data + pos), length);
        pos += length;
    }
    if (pos < size) plan.chunks.emplace_back(reinterpret_cast<const char*>(data + pos), size - pos);
    return plan;
}

// The client's side of one session.
struct Client {
    int fd = -1;
    std::string received;
    bool ended = false;
    int error = 0;

    void Poll()
    {
        if (!ended) ended = !ReadAvailable(fd, received, error);
    }
};

// Bytes waiting in the relay's side of the client connection, or 0 when
// there is no session any more (asked on the session's loop).
int UnreadBySession()
{
    int n = 0;
    Listener().InspectSession(0, [&](CClientSocket* pSession) {
        if (!pSession || ioctl(static_cast<int>(pSession->m_hSocket), FIONREAD, &n) != 0) n = 0;
    });
    return n;
}

// The local port of the session's remote leg, or -1 (asked on its loop).
int LegPortOfSession()
{
    int nPort = -1;
    Listener().InspectSession(0, [&](CClientSocket* pSession) {
        if (pSession) nPort = pSession->Remote().GetLocalPort();
    });
    return nPort;
}

// Bytes the client's side has not put on the wire yet.
int UnsentByClient(const Client& client)
{
    int n = 0;
    if (ioctl(client.fd, SIOCOUTQNSD, &n) != 0) return 0;
    return n;
}

// Sends one chunk; false when the relay has ended the session meanwhile.
bool SendChunk(Client& client, const std::string& chunk)
{
    size_t done = 0;
    while (done < chunk.size()) {
        ssize_t n = send(client.fd, chunk.data() + done, chunk.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{client.fd, POLLOUT, 0};
            bool bWritable = platform::RunUntil([&] {
                client.Poll();
                return poll(&p, 1, 0) > 0;
            }, kStepWaitMs);
            if (!bWritable) Fail("the relay stopped taking the client's bytes");
            continue;
        }
        return false; // reset or closed by the relay
    }
    return true;
}

// The first bytes in hex, for a failure's message.
std::string Hex(const std::string& bytes)
{
    std::string text;
    char two[4];
    for (size_t i = 0; i < bytes.size() && i < 96; ++i) {
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(bytes[i]));
        text += two;
    }
    return bytes.size() > 96 ? text + "..." : text;
}

// What the relay logged for this input.
std::string RelayLog()
{
    Ordered().Deliver();
    std::string text;
    for (const std::string& line : Recorded().lines) text += "\n  " + line;
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Harness& h = GetHarness();
    const Plan plan = MakePlan(data, size);
    // The last input's lines are all told: its session had ended.
    Ordered().Deliver();
    Recorded().lines.clear();
    bool bAllSent = true;

    h.pDestination->ForgetReceived();
    // The local port of the session's remote leg, once it has one.
    int nLegPort = -1;
    auto noteLegPort = [&] {
        if (nLegPort > 0 || Listener().GetSessionCount() != 1) return;
        const int nPort = LegPortOfSession();
        if (nPort > 0) nLegPort = nPort;
    };

    Client client;
    client.fd = ConnectPatiently(h.relayPort);
    if (client.fd < 0) Fail(std::string("the relay refused a connection: ") + strerror(errno));
    // Each chunk goes out as it is sent, so the relay meets it on its own.
    int on = 1;
    setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!platform::RunUntil([] { return Listener().GetSessionCount() == 1; }, kStepWaitMs))
        Fail("the relay did not accept the client");
    ReadWatch watch(client.fd, [&] {
        noteLegPort();
        client.Poll();
        if (client.ended) watch.Stop();
    });

    for (const std::string& chunk : plan.chunks) {
        if (!SendChunk(client, chunk)) {
            bAllSent = false;
            break;
        }
        if (plan.bNoWait) continue;
        // Let the relay take this chunk on its own before the next.
        if (!platform::RunUntil([&] {
                noteLegPort();
                client.Poll();
                return UnsentByClient(client) == 0 && UnreadBySession() == 0;
            }, kStepWaitMs))
            Fail("the relay stopped reading the client");
    }

    if (plan.bReset) {
        linger hard{1, 0};
        setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        watch.Stop();
        close(client.fd);
        client.fd = -1;
    } else {
        shutdown(client.fd, SHUT_WR);
    }
    const bool bEnded = platform::RunUntil([&] {
        noteLegPort();
        if (client.fd >= 0) client.Poll();
        return (client.fd < 0 || client.ended) && Listener().GetSessionCount() == 0 &&
               h.pDestination->OpenConnections() == 0;
    }, kEndWaitMs);
    if (!bEnded) {
        Fail("the session did not end: sessions " + std::to_string(Listener().GetSessionCount()) + ", client ended " +
             std::to_string(client.ended) + ", destination connections " +
             std::to_string(h.pDestination->OpenConnections()) + "; the relay's log:" + RelayLog());
    }
    if (client.fd >= 0) {
        // Whatever else happened, the greeting came first.
        if (client.received.compare(0, kGreetingStart.size(), kGreetingStart) != 0)
            Fail("the client's first bytes were not the greeting");
        // A session that got through and was ended by its client owes the
        // destination every byte the client sent after the request line.
        const bool bTunnelled = client.received.find("OK!\n\r") != std::string::npos;
        // The session's own destination connection, known by the port of
        // its remote leg, when the harness saw it.
        std::string got;
        const bool bSeen = bTunnelled && bAllSent && nLegPort > 0 && platform::RunUntil([&] {
            return h.pDestination->ReceivedFrom(static_cast<unsigned>(nLegPort), got);
        }, kStepWaitMs);
        if (bTunnelled && bAllSent && bSeen) {
            std::string stream;
            for (const std::string& chunk : plan.chunks) stream += chunk;
            const std::string due = DueToDestination(stream);
            if (got != due)
                Fail("the destination got " + std::to_string(got.size()) + " bytes where " +
                     std::to_string(due.size()) + " were due; got " + Hex(got) + ", due " + Hex(due) +
                     "; the relay's log:" + RelayLog());
        }
        watch.Stop();
        close(client.fd);
    }
    if (!platform::RunUntil([&] { return CountOpenDescriptors() == h.baselineDescriptors; }, kStepWaitMs))
        Fail("descriptors: " + std::to_string(CountOpenDescriptors()) + " open after the session, " +
             std::to_string(h.baselineDescriptors) + " before:" + DescribeDescriptors());
    return 0;
}
