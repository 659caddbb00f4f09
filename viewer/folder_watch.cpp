/*
 * Runs a worker loop that looks at one folder each period and hands the result to the main thread.
 * Watch and the destructor change the shared fields under FLock and wake the loop; results travel
 * back as queued events, and FUndelivered keeps at most one of them under way.
 */
#include "viewer/folder_watch.h"

#include "logread/log_document.h"

#include <QFileInfo>

TFolderWatch::TFolderWatch(TDeliverFunction deliver, TLookFunction look,
                           std::chrono::milliseconds period)
    : FDeliver(std::move(deliver)), FLook(std::move(look)), FPeriod(period) {
    // Started in the body, once the members Run uses are initialised.
    FThread = std::thread([this] { Run(); });
}

TFolderWatch::~TFolderWatch() {
    {
        std::lock_guard lock(FLock);
        FStop = true;
    }
    FWake.notify_one();
    FThread.join();
    // A look posted but not delivered goes with this object's posted events.
}

void TFolderWatch::Watch(const QString& folder) {
    {
        std::lock_guard lock(FLock);
        FFolder = folder;
        FChanged = true;
    }
    FWake.notify_one();
}

TFolderLook TFolderWatch::LookAtFolder(const QString& folder) {
    TFolderLook look;
    look.Folder = folder;
    look.Newest = QString::fromStdString(logread::NewestLog(folder.toStdString()));
    if (!look.Newest.isEmpty())
        look.Size = QFileInfo(look.Newest).size();
    return look;
}

void TFolderWatch::Run() {
    std::unique_lock lock(FLock);
    for (;;) {
        // Wait: for a folder, then a period (restarted when the folder changes).
        FChanged = false;
        if (FFolder.isEmpty())
            FWake.wait(lock, [this] { return FStop || FChanged; });
        else
            FWake.wait_for(lock, FPeriod, [this] { return FStop || FChanged; });
        if (FStop)
            return;
        // A change restarts the period; an undelivered look skips this one, so a busy main thread
        // gets no backlog.
        if (FChanged || FFolder.isEmpty() || FUndelivered.load())
            continue;
        // Look, without the lock: Watch never waits for the file system.
        const QString folder = FFolder;
        lock.unlock();
        TFolderLook look = FLook(folder);
        // Set before posting: set afterwards, it could overwrite the delivery's false and end the
        // looks for good.
        FUndelivered.store(true);
        QMetaObject::invokeMethod(
            this,
            [this, look = std::move(look)]() mutable {
                FUndelivered.store(false);
                FDeliver(std::move(look));
            },
            Qt::QueuedConnection);
        lock.lock();
    }
}
