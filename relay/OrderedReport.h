// COrderedReport: the program's one log stream. Lines (and the counter's
// bytes, the stopped state) from any thread take their place in it at the
// moment they are told, under one lock, so the log keeps the order in
// which things happened on every loop; they reach the report behind it
// (the window, or the standard streams) on the thread that made the
// stream, in that order and in batches.
#pragma once

#include <memory>
#include <thread>

#include "relay/ServiceReport.h"

class COrderedReport : public CServiceReport {
public:
    // Delivers to `pSink` on the window's thread, which makes the stream.
    explicit COrderedReport(CServiceReport* pSink);
    ~COrderedReport() override;
    COrderedReport(const COrderedReport&) = delete;
    COrderedReport& operator=(const COrderedReport&) = delete;

    // Where what is told goes from now on (on the owning thread).
    void SetSink(CServiceReport* pSink);

    // From any thread. On the owning thread what was told before is
    // delivered first, and this at once.
    void AddLog(CString line) override;
    void AddTransferred(int count) override;
    void ResetTransferred() override;
    void SetStopped() override;
    // A box is shown only on the owning thread; elsewhere its text becomes
    // a line of the log.
    int MessageBox(LPCSTR lpszText, LPCSTR lpszCaption = nullptr, UINT nType = MB_OK) override;

    // Hands everything told so far to the sink (on the owning thread); the
    // program calls it once more as it ends, so no line is lost.
    void Deliver();
    void Flush() override
    {
        if (IsOwningThread()) Deliver();
    }
    BOOL IsOwningThread() const { return std::this_thread::get_id() == m_owner; }

    // What other threads tell reaches the sink this much later at most,
    // in one batch.
    static constexpr int kDeliveryBatchMs = 16;

private:
    struct CStream;
    std::shared_ptr<CStream> m_pStream;
    std::thread::id m_owner;
};
