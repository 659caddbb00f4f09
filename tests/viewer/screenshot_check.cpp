// Reads a screenshot of adlog-view and checks what the user would see.
//   screenshot_check signals SHOT.png
//     the simulated board's 16 channels on the ±12 V range, whole file of one signal period
//     (4096 sweeps): 16 lanes of trace, each as tall as its channel's amplitude, and channel
//     15's triangle at its first peak where the time axis puts it.
//   screenshot_check live FIRST.png SECOND.png
//     both show traces in 16 lanes, and the traces moved between them.
// Prints what it measured; exit status 1 when a check fails.

#include <QGuiApplication>
#include <QImage>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool IsTrace(QRgb pixel) {
    return qBlue(pixel) > 120 && qRed(pixel) < 80 && qGreen(pixel) < 110;
}

struct TBand {
    int Top = 0;
    int Bottom = 0;
    int Left = 1 << 30;
    int Right = -1;
    double PeakX = -1; // the middle of the first run of pixels in the band's top row
};

// Bands of rows holding trace pixels, top to bottom.
std::vector<TBand> TraceBands(const QImage& image) {
    std::vector<TBand> bands;
    bool inside = false;
    for (int y = 0; y < image.height(); ++y) {
        int first = -1;
        int last = -1;
        for (int x = 0; x < image.width(); ++x) {
            if (IsTrace(image.pixel(x, y))) {
                if (first < 0)
                    first = x;
                last = x;
            }
        }
        if (first < 0) {
            inside = false;
            continue;
        }
        if (!inside) {
            int end = first;
            while (end + 1 < image.width() && IsTrace(image.pixel(end + 1, y)))
                ++end;
            bands.push_back({y, y, first, last, (first + end) / 2.0});
            inside = true;
        }
        TBand& band = bands.back();
        band.Bottom = y;
        band.Left = std::min(band.Left, first);
        band.Right = std::max(band.Right, last);
    }
    return bands;
}

bool Fail(const char* what) {
    std::printf("FAIL: %s\n", what);
    return false;
}

bool CheckSignals(const QImage& image) {
    const std::vector<TBand> bands = TraceBands(image);
    std::printf("%zu trace bands\n", bands.size());
    if (bands.size() != 16)
        return Fail("not 16 lanes of trace");
    const double pitch =
        static_cast<double>((bands[15].Top + bands[15].Bottom) - (bands[0].Top + bands[0].Bottom)) /
        2 / 15;
    // The lane's drawing area is 4 pixels shorter than the lane; ±12 V spans it.
    const double amplitudes[16] = {0.5,  1.0,  1.5,  2.0, 3.0, 4.0, 6.0, 9.0,
                                   0.25, 0.75, 1.25, 2.5, 3.5, 5.0, 7.5, 11.0};
    const int order[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    bool ok = true;
    for (int lane = 0; lane < 16; ++lane) {
        const TBand& band = bands[static_cast<std::size_t>(lane)];
        const double expected = 2 * amplitudes[order[lane]] / 24 * (pitch - 4);
        const int height = band.Bottom - band.Top + 1;
        std::printf("lane %2d: rows %d-%d, %d px tall (expected %.1f), columns %d-%d\n", lane,
                    band.Top, band.Bottom, height, expected, band.Left, band.Right);
        if (std::fabs(height - expected) > 3)
            ok = Fail("a lane's trace is not as tall as its channel's amplitude");
    }
    // Channel 15: 16 triangle periods over the file, starting 0.65 of a period in, so its first
    // peak (half a period in) is 0.85 / 16 of the way along.
    const TBand& last = bands[15];
    const double where = (last.PeakX - last.Left) / (last.Right - last.Left);
    std::printf("channel 15 peaks first at %.4f of the time axis (expected 0.0531)\n", where);
    if (std::fabs(where - 0.85 / 16) > 0.006)
        ok = Fail("channel 15's triangle is not where the time axis puts it");
    return ok;
}

bool CheckLive(const QImage& first, const QImage& second) {
    const std::vector<TBand> before = TraceBands(first);
    const std::vector<TBand> after = TraceBands(second);
    std::printf("%zu and %zu trace bands\n", before.size(), after.size());
    if (before.size() != 16 || after.size() != 16)
        return Fail("not 16 lanes of trace");
    if (first.size() != second.size())
        return Fail("the two pictures differ in size");
    long changed = 0;
    for (int y = 0; y < first.height(); ++y)
        for (int x = 0; x < first.width(); ++x)
            if (IsTrace(first.pixel(x, y)) != IsTrace(second.pixel(x, y)))
                ++changed;
    std::printf("%ld trace pixels changed\n", changed);
    if (changed < 1000)
        return Fail("the traces did not move while the log grew");
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    QGuiApplication application(argc, argv);
    if (argc == 3 && !std::strcmp(argv[1], "signals")) {
        const QImage image(argv[2]);
        if (image.isNull())
            return Fail("cannot read the screenshot") ? 0 : 1;
        return CheckSignals(image) ? 0 : 1;
    }
    if (argc == 4 && !std::strcmp(argv[1], "live")) {
        const QImage first(argv[2]);
        const QImage second(argv[3]);
        if (first.isNull() || second.isNull())
            return Fail("cannot read the screenshots") ? 0 : 1;
        return CheckLive(first, second) ? 0 : 1;
    }
    std::fprintf(stderr, "usage: screenshot_check signals SHOT.png | live FIRST.png SECOND.png\n");
    return 2;
}
