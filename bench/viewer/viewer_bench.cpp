// Measurements of adlog-view's reading and drawing, one job per run so `time` and `perf stat`
// give whole-process figures:
//   viewer_bench summary FILE        the whole summary pass; prints bytes, seconds, GB/s, memory
//   viewer_bench first-picture FILE [PNG]  open and draw the whole file once at 1920 px while
//                                    the pass has only just begun (saved as PNG when named)
//   viewer_bench redraw FILE STEPS   after the pass, STEPS zoom or pan steps, each one redraw of
//                                    16 lanes 1920 px wide; prints the per-redraw times by zoom
// Drawing goes to an offscreen image (QT_QPA_PLATFORM=offscreen), as the window paints.

#include "adlog_version.h"
#include "logread/log_document.h"
#include "viewer/lanes_widget.h"

#include <QApplication>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSaveFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

const char UsageText[] = "usage: viewer_bench summary FILE\n"
                         "       viewer_bench first-picture FILE [PNG]\n"
                         "       viewer_bench redraw FILE [STEPS]\n"
                         "       viewer_bench --help | --version\n";

using Clock = std::chrono::steady_clock;

// CPU time of the calling thread: on a shared machine the wall clock also counts the time other
// programs had the cores.
double ThreadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

std::unique_ptr<logread::TLogDocument> OpenOrExit(const char* path) {
    std::string error;
    auto document = logread::TLogDocument::Open(path, error);
    if (!document) {
        std::fprintf(stderr, "viewer_bench: %s\n", error.c_str());
        std::exit(1);
    }
    return document;
}

// The plot 1920 pixels wide beside the lane labels.
void Draw(TLanesWidget& lanes, QImage& image) {
    QPainter painter(&image);
    lanes.render(&painter);
}

// Whole or not at all, and never in place of anything but a regular file.
int SavePicture(const QImage& image, const char* path) {
    const QString name = QString::fromLocal8Bit(path);
    const QFileInfo existing(name);
    if (existing.exists() && !existing.isFile()) {
        std::fprintf(stderr, "viewer_bench: '%s' is not a regular file; not replaced\n", path);
        return 1;
    }
    QSaveFile file(name);
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) {
        std::fprintf(stderr, "viewer_bench: cannot write '%s': %s\n", path,
                     file.errorString().toLocal8Bit().constData());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (first == "--help" || first == "-h") {
        std::fputs(UsageText, stdout);
        return 0;
    }
    if (first == "--version") {
        std::printf("viewer_bench %s\n", ADLOG_VERSION);
        return 0;
    }
    if (argc < 3) {
        std::fputs(UsageText, stderr);
        return 2;
    }
    const std::string job = argv[1];
    const auto start = Clock::now();
    if (job == "summary") {
        auto document = OpenOrExit(argv[2]);
        document->Start(false);
        document->WaitCaughtUp(std::chrono::hours(1));
        const double seconds = Seconds(start);
        const logread::TDocumentStatus status = document->Status();
        std::printf("{\"bytes\":%llu,\"seconds\":%.3f,\"gb_per_s\":%.2f,\"sweeps\":%llu,"
                    "\"summary_bytes\":%zu}\n",
                    static_cast<unsigned long long>(status.BytesDone), seconds,
                    status.BytesDone / seconds / 1e9,
                    static_cast<unsigned long long>(status.Sweeps), document->SummaryMemoryBytes());
        return 0;
    }

    QApplication application(argc, argv);
    TLanesWidget lanes;
    lanes.resize(1920 + lanes.PlotLeft(), 1080);
    QImage image(lanes.size(), QImage::Format_RGB32);
    auto document = OpenOrExit(argv[2]);
    if (job == "first-picture") {
        document->Start(false);
        lanes.SetDocument(document.get());
        Draw(lanes, image);
        const logread::TDocumentStatus status = document->Status();
        std::printf(
            "{\"first_picture_s\":%.3f,\"bytes_summarized_then\":%llu,\"file_bytes\":%llu}\n",
            Seconds(start), static_cast<unsigned long long>(status.BytesDone),
            static_cast<unsigned long long>(status.FileBytes));
        if (argc > 3)
            return SavePicture(image, argv[3]);
        return 0;
    }
    if (job == "redraw") {
        const int steps = argc > 3 ? std::atoi(argv[3]) : 200;
        document->Start(false);
        document->WaitCaughtUp(std::chrono::hours(1));
        lanes.SetDocument(document.get());
        const double whole = lanes.SweepsPerPixel();
        // Zoom levels from the whole file down to 1/16 sweep per pixel; at each, pan steps.
        std::vector<double> levels;
        for (double perPixel = whole; perPixel > 1.0 / 16; perPixel /= 8)
            levels.push_back(perPixel);
        levels.push_back(1.0 / 16);
        const double total = static_cast<double>(document->EstimatedSweeps());
        std::printf("[");
        for (std::size_t level = 0; level < levels.size(); ++level) {
            const int perLevel = std::max(1, steps / static_cast<int>(levels.size()));
            std::vector<double> times;
            std::vector<double> cpuTimes;
            double first = std::max(0.0, total / 3 - levels[level] * 960);
            for (int step = 0; step < perLevel; ++step) {
                const auto at = Clock::now();
                const double cpuAt = ThreadCpuMs();
                lanes.SetView(first, levels[level]);
                Draw(lanes, image);
                times.push_back(Seconds(at) * 1000);
                cpuTimes.push_back(ThreadCpuMs() - cpuAt);
                first += levels[level] * 1920 / 8; // an arrow key's pan
                if (first + levels[level] * 1920 > total)
                    first = 0;
            }
            std::sort(times.begin(), times.end());
            std::sort(cpuTimes.begin(), cpuTimes.end());
            std::printf("%s\n{\"sweeps_per_pixel\":%.4g,\"redraws\":%zu,\"median_ms\":%.2f,"
                        "\"max_ms\":%.2f,\"cpu_median_ms\":%.2f,\"cpu_max_ms\":%.2f}",
                        level ? "," : "", levels[level], times.size(), times[times.size() / 2],
                        times.back(), cpuTimes[cpuTimes.size() / 2], cpuTimes.back());
        }
        std::printf("]\n");
        return 0;
    }
    std::fprintf(stderr, "viewer_bench: unknown job %s\n", job.c_str());
    return 2;
}
