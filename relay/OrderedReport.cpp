#include "relay/OrderedReport.h"

#include <cassert>
#include <climits>
#include <functional>
#include <mutex>
#include <vector>

#include "qt/eventloop.h"

struct COrderedReport::CStream {
    enum class Kind { kLine, kBytes, kReset, kStopped };
    struct CEntry {
        Kind nKind;
        CString strLine;
        long long nBytes = 0;
    };

    std::mutex lock;
    std::vector<CEntry> entries;
    // A delivery is on its way to the owning thread: later entries join
    // it instead of waking that thread again.
    bool bDeliveryPosted = false;
    CServiceReport* pSink = nullptr;

    // Takes its place now; the owning thread hears of it once.
    void Append(CEntry entry, bool bOnOwner, const std::shared_ptr<CStream>& self)
    {
        bool bPost = false;
        {
            std::lock_guard guard(lock);
            if (entry.nKind == Kind::kBytes && !entries.empty() && entries.back().nKind == Kind::kBytes)
                entries.back().nBytes += entry.nBytes;
            else
                entries.push_back(std::move(entry));
            if (!bOnOwner && !bDeliveryPosted) bDeliveryPosted = bPost = true;
        }
        if (bOnOwner)
            Deliver();
        else if (bPost)
            // What other threads tell is delivered a moment later, together
            // with whatever they tell meanwhile: a burst of sessions wakes
            // the owning thread a few dozen times a second, not once a line.
            platform::PostTask([weak = std::weak_ptr<CStream>(self)] {
                platform::StartTimer(kDeliveryBatchMs, false, [weak] {
                    if (std::shared_ptr<CStream> pStream = weak.lock()) pStream->Deliver();
                });
            });
    }

    // On the owning thread: what was told, in order; runs of lines go as
    // one batch.
    void Deliver()
    {
        std::vector<CEntry> taken;
        {
            std::lock_guard guard(lock);
            taken.swap(entries);
            bDeliveryPosted = false;
        }
        if (!pSink) return;
        std::vector<CString> lines;
        for (CEntry& entry : taken) {
            if (entry.nKind == Kind::kLine) {
                lines.push_back(std::move(entry.strLine));
                continue;
            }
            Flush(lines);
            switch (entry.nKind) {
            case Kind::kBytes:
                for (long long nLeft = entry.nBytes; nLeft > 0;) {
                    const int nChunk = static_cast<int>(std::min<long long>(nLeft, INT_MAX));
                    pSink->AddTransferred(nChunk);
                    nLeft -= nChunk;
                }
                break;
            case Kind::kReset:
                pSink->ResetTransferred();
                break;
            case Kind::kStopped:
                pSink->SetStopped();
                break;
            case Kind::kLine:
                break;
            }
        }
        Flush(lines);
    }

    void Flush(std::vector<CString>& lines)
    {
        if (lines.empty()) return;
        pSink->AddLogLines(lines);
        lines.clear();
    }
};

COrderedReport::COrderedReport(CServiceReport* pSink)
    : m_pStream(std::make_shared<CStream>()), m_owner(std::this_thread::get_id())
{
    m_pStream->pSink = pSink;
}

COrderedReport::~COrderedReport()
{
    // A delivery still on its way finds the stream gone.
    m_pStream->pSink = nullptr;
}

void COrderedReport::SetSink(CServiceReport* pSink)
{
    assert(IsOwningThread());
    Deliver();
    m_pStream->pSink = pSink;
}

void COrderedReport::AddLog(CString line)
{
    m_pStream->Append({CStream::Kind::kLine, std::move(line)}, IsOwningThread(), m_pStream);
}

void COrderedReport::AddTransferred(int count)
{
    if (count <= 0) return;
    m_pStream->Append({CStream::Kind::kBytes, CString(), count}, IsOwningThread(), m_pStream);
}

void COrderedReport::ResetTransferred()
{
    m_pStream->Append({CStream::Kind::kReset, CString()}, IsOwningThread(), m_pStream);
}

void COrderedReport::SetStopped()
{
    m_pStream->Append({CStream::Kind::kStopped, CString()}, IsOwningThread(), m_pStream);
}

int COrderedReport::MessageBox(LPCSTR lpszText, LPCSTR lpszCaption, UINT nType)
{
    if (!IsOwningThread()) {
        AddLog(CString(lpszText));
        return IDOK;
    }
    Deliver();
    return m_pStream->pSink ? m_pStream->pSink->MessageBox(lpszText, lpszCaption, nType) : IDOK;
}

void COrderedReport::Deliver()
{
    assert(IsOwningThread());
    m_pStream->Deliver();
}
