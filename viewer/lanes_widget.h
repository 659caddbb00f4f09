#pragma once
// The plot: one lane per channel, stacked, on a shared time axis. Draws the per-pixel-column
// min/max envelope of the document, so a one-sample spike always shows; invalid words and gaps
// as a coloured band across the lanes. Main thread only.

#include "logread/log_document.h"

#include <QImage>
#include <QWidget>

#include <array>
#include <optional>

class TLanesWidget : public QWidget {
    Q_OBJECT

public:
    explicit TLanesWidget(QWidget* parent = nullptr);

    void SetDocument(const logread::TLogDocument* document);

    // The view: sweeps from FirstSweep, SweepsPerPixel per pixel column of the plot.
    double FirstSweep() const { return FFirstSweep; }
    double SweepsPerPixel() const { return FSweepsPerPixel; }
    void SetView(double firstSweep, double sweepsPerPixel);
    void ShowWholeFile();
    // Zooms by `factor` (> 1 zooms in) keeping the sweep under plot column `x` in place.
    void Zoom(double factor, double x);
    void Pan(double pixels);

    // Following: the view keeps its right edge at the newest data, showing FollowSeconds.
    bool Following() const { return FFollowing; }
    void SetFollowing(bool following);
    double FollowSeconds() const { return FFollowSeconds; }
    void SetFollowSeconds(double seconds);
    // Moves a following view on to the newest data and repaints; called by the window's timer.
    void Refresh();

    // Vertical scale of each lane: full scale, or a range in counts.
    void AutoScaleAll();
    void AutoScaleLane(int lane);
    void ZoomLane(int lane, double factor);
    void ResetScales();

    int PlotLeft() const;
    int PlotWidth() const;
    int LaneAt(int y) const;
    // The sweep under plot pixel x (widget coordinates).
    double SweepAt(int x) const;
    double RateHz() const; // per channel; 0 when unknown

    // The last envelope drawn (for tests and the readout).
    const logread::TEnvelope& LastEnvelope() const { return FEnvelope; }

signals:
    void ViewChanged();
    void CursorMoved(double sweep); // negative: the cursor left the plot
    void FollowingChanged(bool following);
    void UserNavigated(); // the user zoomed or panned the time axis

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    struct TScale {
        bool Full = true;
        double Low = -32768;
        double High = 32767;
    };
    void PaintFrame(QPainter& painter);
    void Clamp();
    void UserMoved();
    QRect LaneRect(int lane) const;
    std::pair<double, double> LaneRange(int lane) const;
    std::pair<int16_t, int16_t> VisibleRange(unsigned channel) const;
    QString AxisLabel(double sweep, double step) const;

    const logread::TLogDocument* FDocument = nullptr;
    double FFirstSweep = 0;
    double FSweepsPerPixel = 1;
    bool FFollowing = false;
    bool FWholeFile =
        false; // the view is the whole file: it stays so as the window or file changes
    double FFollowSeconds = 10;
    std::array<TScale, logread::MaxChannels> FScales;
    logread::TEnvelope FEnvelope;
    QImage FFrame;

    enum class TDrag { None, Pan, Range };
    TDrag FDrag = TDrag::None;
    int FDragStartX = 0;
    int FDragX = 0;
    double FDragStartSweep = 0;
};
