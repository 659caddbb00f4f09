#pragma once
// Looks for the newest log of a followed folder on a thread of its own: listing a slow or
// network folder (and asking the size of its newest log) never stalls the window's repaints.

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// What one look at a folder found.
struct TFolderLook {
    QString Folder;  // the folder looked at
    QString Newest;  // its newest log (logread::NewestLog), or empty
    qint64 Size = 0; // the newest log's size then
};

class TFolderWatch : public QObject {
public:
    static constexpr std::chrono::milliseconds LookPeriod{500};
    using TLookFunction = std::function<TFolderLook(const QString& folder)>;
    using TDeliverFunction = std::function<void(TFolderLook look)>;

    // Main thread. Starts the watch's thread, idle until Watch. `deliver` is called on the main
    // thread, from its event loop, with each look (moved to it); the next look waits until the
    // last one was delivered. `look` runs on the watch's thread; the folder's own by default.
    explicit TFolderWatch(TDeliverFunction deliver, TLookFunction look = LookAtFolder,
                          std::chrono::milliseconds period = LookPeriod);
    // Main thread. Stops and joins the thread: blocks until a look under way ends.
    ~TFolderWatch() override;
    TFolderWatch(const TFolderWatch&) = delete;
    TFolderWatch& operator=(const TFolderWatch&) = delete;

    // Main thread; never waits for a look. Looks at `folder` every period from one period on;
    // empty stops looking. A look at an earlier folder may still be delivered after this.
    void Watch(const QString& folder);

    // The newest log of `folder` and its size. Any thread; blocks on the file system.
    static TFolderLook LookAtFolder(const QString& folder);

private:
    void Run(); // the watch's thread

    const TDeliverFunction FDeliver;
    const TLookFunction FLook;
    const std::chrono::milliseconds FPeriod;
    std::mutex FLock; // guards FFolder, FChanged and FStop
    std::condition_variable FWake;
    QString FFolder;
    bool FChanged = false;
    bool FStop = false;
    std::atomic<bool> FUndelivered{false}; // a look posted and not yet delivered
    std::thread FThread;
};
