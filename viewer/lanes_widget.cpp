/*
 * Turns mouse, wheel and key input into one shared view, a first sweep and a number of sweeps per
 * pixel, and paints the document through it. The input handlers that move the time axis first call
 * UserMoved, which ends following, and then change the view through SetView or ShowWholeFile.
 * Refresh moves the view by itself, either to the newest data or to a file whose length has
 * changed. Painting asks the document for one envelope column per plot pixel and keeps the result
 * in FEnvelope. Auto-scaling reads that stored envelope, so it fits what was last painted.
 */
#include "viewer/lanes_widget.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

// The label strip's width is also the x of plot column 0, so widget and column positions differ by
// this much throughout.
constexpr int LabelWidth = 64;
constexpr int AxisHeight = 22;
constexpr double MinSweepsPerPixel = 1.0 / 64; // single samples 64 pixels apart
const QColor TraceColor(20, 60, 160);
const QColor PreviewColor(150, 160, 190);
const QColor GapColor(255, 120, 0, 110);
const QColor MarkerColor(170, 0, 170);
const QColor LaneShade(244, 246, 250);

} // namespace

// Mouse tracking makes move events arrive with no button held, which CursorMoved needs.
// WA_OpaquePaintEvent tells Qt not to erase the background, so each paint has to cover the whole
// widget; the white fill in PaintFrame does that.
TLanesWidget::TLanesWidget(QWidget* parent) : QWidget(parent) {
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(320, 200);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

// Keeps the pointer without owning it, so the document must stay alive until another one, or null,
// is set. The old envelope is dropped because its columns describe the previous document, and the
// scales because they are stored by lane position, not by channel.
void TLanesWidget::SetDocument(const logread::TLogDocument* document) {
    FDocument = document;
    FEnvelope = {};
    ResetScales();
    ShowWholeFile();
}

int TLanesWidget::PlotLeft() const {
    return LabelWidth;
}

// At least 1, because the view calculations divide by it.
int TLanesWidget::PlotWidth() const {
    return std::max(1, width() - LabelWidth);
}

double TLanesWidget::RateHz() const {
    if (FDocument && FDocument->Settings().RateHz && *FDocument->Settings().RateHz > 0)
        return *FDocument->Settings().RateHz;
    return 0;
}

// Multiplying before dividing spreads the rounding, and each lane ends where the next begins: 100
// rows for 3 lanes give edges 0, 33, 66 and 100. The height is at least one row per lane, however
// low the widget.
QRect TLanesWidget::LaneRect(int lane) const {
    const int lanes = FDocument ? static_cast<int>(FDocument->Channels().size()) : 1;
    const int plotHeight = std::max(lanes, height() - AxisHeight);
    const int top = plotHeight * lane / lanes;
    const int bottom = plotHeight * (lane + 1) / lanes;
    return QRect(LabelWidth, top, PlotWidth(), bottom - top);
}

// Only y decides, so a point in the label strip finds its lane too. Returns -1 over the time axis
// or without channels; ZoomLane and AutoScaleLane ignore that value.
int TLanesWidget::LaneAt(int y) const {
    if (!FDocument || FDocument->Channels().empty())
        return -1;
    const int lanes = static_cast<int>(FDocument->Channels().size());
    for (int lane = 0; lane < lanes; ++lane)
        if (LaneRect(lane).contains(LabelWidth, y))
            return lane;
    return -1;
}

double TLanesWidget::SweepAt(int x) const {
    return FFirstSweep + (x - LabelWidth) * FSweepsPerPixel;
}

// Limits the zoom first, since the span that bounds the position depends on it. Zooming out stops
// at 1.05 times the whole file, and either end of the file can be brought to the middle of the
// plot. With 100000 sweeps, 1000 columns and 10 sweeps per pixel, the span is 10000 and the first
// sweep may run from -5000 to 95000.
void TLanesWidget::Clamp() {
    const double total = FDocument ? static_cast<double>(FDocument->EstimatedSweeps()) : 1.0;
    const double maxPerPixel = std::max(1.0, total) / PlotWidth() * 1.05;
    FSweepsPerPixel =
        std::clamp(FSweepsPerPixel, MinSweepsPerPixel, std::max(MinSweepsPerPixel, maxPerPixel));
    const double span = FSweepsPerPixel * PlotWidth();
    FFirstSweep = std::clamp(FFirstSweep, -span / 2, std::max(0.0, total - span / 2));
}

// Clamps before emitting, so listeners read the final view. It does not end following: a caller
// acting for the user calls UserMoved first, or the next Refresh would replace this view.
void TLanesWidget::SetView(double firstSweep, double sweepsPerPixel) {
    FWholeFile = false;
    FFirstSweep = firstSweep;
    FSweepsPerPixel = sweepsPerPixel;
    Clamp();
    emit ViewChanged();
    update();
}

void TLanesWidget::ShowWholeFile() {
    const double total = FDocument ? static_cast<double>(FDocument->EstimatedSweeps()) : 1.0;
    SetView(0, std::max(1.0, total) / PlotWidth());
    // Set last, because SetView clears it.
    FWholeFile = true;
}

void TLanesWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Any other view keeps its sweeps per pixel, so a wider window shows more sweeps.
    if (FWholeFile)
        ShowWholeFile();
}

// Solves for the first sweep that leaves the anchor under x, a widget coordinate that includes the
// label strip. From sweep 0 at 10 sweeps per pixel, factor 2 at x = 164 has its anchor at 1000;
// the new view starts at 1000 - 100 * 5 = 500.
void TLanesWidget::Zoom(double factor, double x) {
    const double anchor = SweepAt(static_cast<int>(x));
    const double perPixel = FSweepsPerPixel / factor;
    SetView(anchor - (x - LabelWidth) * perPixel, perPixel);
}

void TLanesWidget::Pan(double pixels) {
    SetView(FFirstSweep + pixels * FSweepsPerPixel, FSweepsPerPixel);
}

void TLanesWidget::UserMoved() {
    SetFollowing(false);
    emit UserNavigated();
}

// The early return ends the loop when a listener of FollowingChanged calls back with the same
// value. The field is set before the signal, so Following() already gives the new state there.
void TLanesWidget::SetFollowing(bool following) {
    if (following == FFollowing)
        return;
    FFollowing = following;
    emit FollowingChanged(following);
    Refresh();
}

void TLanesWidget::SetFollowSeconds(double seconds) {
    FFollowSeconds = std::max(0.01, seconds);
    Refresh();
}

// The following branch sets the view directly, without Clamp, so a run shorter than the span
// starts at a negative sweep and its data grows in from the right. At 1000 Hz, 10 seconds and 1000
// columns, 3000 recorded sweeps give 10 sweeps per pixel and a first sweep of -7000. With no known
// rate the span is 10000 sweeps.
void TLanesWidget::Refresh() {
    if (FDocument && FFollowing) {
        const double rate = RateHz();
        const double end = static_cast<double>(FDocument->Status().Sweeps);
        const double span = rate > 0 ? FFollowSeconds * rate : 10000.0;
        FSweepsPerPixel = std::max(MinSweepsPerPixel, span / PlotWidth());
        FFirstSweep = end - FSweepsPerPixel * PlotWidth();
        emit ViewChanged();
    } else if (FDocument && FWholeFile) {
        const double total = static_cast<double>(FDocument->EstimatedSweeps());
        // The relative tolerance ignores rounding differences, which usually spares listeners a
        // ViewChanged while the estimated length stands still.
        if (std::abs(total / PlotWidth() - FSweepsPerPixel) > 1e-9 * FSweepsPerPixel)
            ShowWholeFile();
    }
    update();
}

std::pair<double, double> TLanesWidget::LaneRange(int lane) const {
    const TScale& scale = FScales[static_cast<std::size_t>(lane)];
    if (scale.Full)
        return {-32768.0, 32767.0};
    return {scale.Low, scale.High};
}

// Merges the columns of the last painted envelope, whose cells are indexed by channel number, not
// by lane. AutoScaleLane takes a minimum above the maximum to mean that nothing was visible.
std::pair<int16_t, int16_t> TLanesWidget::VisibleRange(unsigned channel) const {
    logread::TMinMax range;
    for (const logread::TColumn& column : FEnvelope.Columns)
        range.Merge(column.Lane[channel]);
    return {range.Min, range.Max};
}

void TLanesWidget::AutoScaleLane(int lane) {
    if (!FDocument || lane < 0 || lane >= static_cast<int>(FDocument->Channels().size()))
        return;
    const auto [low, high] = VisibleRange(FDocument->Channels()[static_cast<std::size_t>(lane)]);
    TScale& scale = FScales[static_cast<std::size_t>(lane)];
    if (low > high) {
        scale = TScale{};
    } else {
        // Five percent of the range on each side, but at least one count: 100 to 300 becomes 90 to
        // 310, and a flat trace at 100 becomes 99 to 101. Without that minimum a flat trace would
        // give a range of zero, by which PaintFrame divides.
        const double margin = std::max(1.0, (high - low) * 0.05);
        scale = {false, low - margin, high + margin};
    }
    update();
}

void TLanesWidget::AutoScaleAll() {
    if (!FDocument)
        return;
    for (int lane = 0; lane < static_cast<int>(FDocument->Channels().size()); ++lane)
        AutoScaleLane(lane);
}

// Zooms around the middle of the range and turns full scale into an explicit range. The half
// height stays between 0.5 and 65536 counts, so the range never shrinks to zero. Factor 1.25 on
// full scale takes the half height from 32767.5 to 26214.
void TLanesWidget::ZoomLane(int lane, double factor) {
    if (lane < 0 || lane >= static_cast<int>(FScales.size()))
        return;
    const auto [low, high] = LaneRange(lane);
    const double middle = (low + high) / 2;
    const double half = std::clamp((high - low) / 2 / factor, 0.5, 65536.0);
    FScales[static_cast<std::size_t>(lane)] = {false, middle - half, middle + half};
    update();
}

void TLanesWidget::ResetScales() {
    FScales.fill(TScale{});
    update();
}

// Takes just enough decimals to tell neighbouring ticks apart: a step of 0.05 s gives ceil(1.3) =
// 2, and one of 20 s gives none. Without a rate the label is the bare sweep number.
QString TLanesWidget::AxisLabel(double sweep, double step) const {
    const double rate = RateHz();
    if (rate <= 0)
        return QString::number(sweep, 'f', 0);
    const double seconds = sweep / rate;
    const double stepSeconds = step / rate;
    const int decimals = std::clamp(static_cast<int>(std::ceil(-std::log10(stepSeconds))), 0, 9);
    return QString::number(seconds, 'f', decimals) + " s";
}

void TLanesWidget::paintEvent(QPaintEvent*) {
    // The picture is made in an image of our own, where the traces' vertical spans are written
    // straight into the pixels (tens of thousands per picture), then copied out at once.
    if (FFrame.size() != size())
        FFrame = QImage(size(), QImage::Format_RGB32);
    {
        // The inner block ends this painter before the image is copied to the widget.
        QPainter painter(&FFrame);
        PaintFrame(painter);
    }
    QPainter(this).drawImage(0, 0, FFrame);
}

// Paints from back to front: lane shading, gap bands, traces, labels, time axis, markers and the
// drag's range. Moving a step changes what covers what.
void TLanesWidget::PaintFrame(QPainter& painter) {
    painter.fillRect(rect(), Qt::white);
    if (!FDocument)
        return;
    const int plotWidth = PlotWidth();
    FEnvelope =
        FDocument->Envelope(FFirstSweep, FSweepsPerPixel, static_cast<std::size_t>(plotWidth));
    const std::vector<unsigned>& channels = FDocument->Channels();
    const auto voltsPerCount = FDocument->VoltsPerCount();
    const std::size_t columns = FEnvelope.Columns.size();

    // Lanes, their labels and the gap bands behind the traces.
    QFont small = font();
    small.setPointSizeF(std::max(6.0, small.pointSizeF() * 0.8));
    for (int lane = 0; lane < static_cast<int>(channels.size()); ++lane) {
        const QRect area = LaneRect(lane);
        if (lane % 2 == 1)
            painter.fillRect(area, LaneShade);
        painter.setPen(QColor(200, 200, 210));
        painter.drawLine(0, area.bottom(), width(), area.bottom());
    }
    const int plotBottom = LaneRect(static_cast<int>(channels.size()) - 1).bottom();
    // Joins a run of gap columns into one rectangle: columns 5 to 7 become a band 3 pixels wide at
    // x = 69. Setting column to the run's end lets the loop go on right after it.
    for (std::size_t column = 0; column < columns; ++column) {
        if (FEnvelope.Columns[column].Flags & logread::FlagGap) {
            std::size_t end = column;
            while (end + 1 < columns && (FEnvelope.Columns[end + 1].Flags & logread::FlagGap))
                ++end;
            painter.fillRect(QRect(LabelWidth + static_cast<int>(column), 0,
                                   static_cast<int>(end - column + 1), plotBottom + 1),
                             GapColor);
            column = end;
        }
    }

    // Traces: each column's min-max line, joined to its neighbour's so a trace stays whole.
    std::vector<QLine> lines;
    std::vector<QLine> previewLines;
    lines.reserve(columns * 2);
    for (int lane = 0; lane < static_cast<int>(channels.size()); ++lane) {
        const unsigned channel = channels[static_cast<std::size_t>(lane)];
        // Two rows are left free at the top and bottom of the lane, and values out of range are
        // held one row beyond this area, so neighbouring traces stay apart. In a lane of rows 0 to
        // 99 with a range of 0 to 96 counts, 0 falls on row 97, 96 on row 1, and -50 is held on
        // row 98.
        const QRect area = LaneRect(lane).adjusted(0, 2, 0, -2);
        const auto [low, high] = LaneRange(lane);
        const double scale = area.height() / (high - low);
        auto y = [&](double counts) {
            const double pixel = area.bottom() - (counts - low) * scale;
            return static_cast<int>(std::clamp(pixel, area.top() - 1.0, area.bottom() + 1.0));
        };
        lines.clear();
        previewLines.clear();
        // The last column that had data, or -1 when there is nothing to join to.
        std::ptrdiff_t previous = -1;
        int previousY = 0;
        const bool sparse = FSweepsPerPixel < 1;
        for (std::size_t column = 0; column < columns; ++column) {
            const logread::TColumn& cell = FEnvelope.Columns[column];
            const logread::TMinMax value = cell.Lane[channel];
            // A gap breaks the trace, while a column that is merely empty, as between samples
            // zoomed far in, leaves the join to the next sample in place.
            if (value.Empty()) {
                if (cell.Flags & logread::FlagGap)
                    previous = -1;
                continue;
            }
            const int x = LabelWidth + static_cast<int>(column);
            int top = y(value.Max);
            int bottom = y(value.Min);
            std::vector<QLine>& out = (cell.Flags & logread::FlagPreview) ? previewLines : lines;
            // Below one sweep per pixel, samples can lie columns apart and are joined by slanted
            // lines from middle to middle. Otherwise the column's own span is stretched to the
            // previous middle: after row 50, a span of rows 60 to 70 is drawn from 50 to 70.
            if (previous >= 0 && sparse) {
                out.emplace_back(LabelWidth + static_cast<int>(previous), previousY, x,
                                 (top + bottom) / 2);
            } else if (previous >= 0) {
                top = std::min(top, previousY);
                bottom = std::max(bottom, previousY);
            }
            out.emplace_back(x, top, x, bottom);
            previous = static_cast<std::ptrdiff_t>(column);
            // Worked out from the column's own values again, not from the stretched top and
            // bottom, so that one column's stretch does not carry into the next.
            previousY = (y(value.Max) + y(value.Min)) / 2;
        }
        // Vertical spans into the pixels; the joins of sparse samples through the painter.
        auto draw = [&](std::vector<QLine>& spans, const QColor& color) {
            const QRgb pixel = color.rgb();
            uchar* bits = FFrame.bits();
            const qsizetype stride = FFrame.bytesPerLine();
            const int lastRow = FFrame.height() - 1;
            const int lastColumn = FFrame.width() - 1;
            std::size_t kept = 0;
            for (const QLine& line : spans) {
                // Moves the slanted joins to the front of the same vector. This can't overwrite an
                // unread line, because kept never passes the line being read.
                if (line.x1() != line.x2()) {
                    spans[kept++] = line;
                    continue;
                }
                // Writes into the image's memory are not clipped as painter calls are, so both
                // column and rows must be held inside the frame here.
                const int x = line.x1();
                if (x < 0 || x > lastColumn)
                    continue;
                const int from = std::clamp(std::min(line.y1(), line.y2()), 0, lastRow);
                const int to = std::clamp(std::max(line.y1(), line.y2()), 0, lastRow);
                for (int row = from; row <= to; ++row)
                    reinterpret_cast<QRgb*>(bits + row * stride)[x] = pixel;
            }
            painter.setPen(color);
            painter.drawLines(spans.data(), static_cast<int>(kept));
        };
        // A copy, because draw reorders its vector and the sample dots below still need the lines
        // intact.
        std::vector<QLine> spans = lines;
        draw(previewLines, PreviewColor);
        draw(spans, TraceColor);
        // With samples more than 5 pixels apart, each one outside the preview gets a dot: a sample
        // on row 40 covers rows 39 to 41 and three columns.
        if (sparse && FSweepsPerPixel < 0.2) {
            for (const QLine& line : lines)
                if (line.x1() == line.x2())
                    painter.fillRect(line.x1() - 1, line.y1() - 1, 3, line.y2() - line.y1() + 3,
                                     TraceColor);
        }

        // The label and the lane's scale.
        const QRect label(2, LaneRect(lane).top(), LabelWidth - 4, LaneRect(lane).height());
        painter.fillRect(QRect(0, LaneRect(lane).top(), LabelWidth, LaneRect(lane).height()),
                         QColor(230, 232, 238));
        painter.setPen(Qt::black);
        const logging::TChannelInfo info = logread::ChannelInfoOf(FDocument->Settings(), channel);
        // The channel number is written in hexadecimal, so channel 10 reads ChA.
        QString name = QStringLiteral("Ch") + QString::number(channel, 16).toUpper();
        if (!info.Name.empty())
            name += ' ' + QString::fromStdString(info.Name);
        painter.drawText(label, Qt::AlignLeft | Qt::AlignVCenter,
                         painter.fontMetrics().elidedText(name, Qt::ElideRight, label.width()));
        if (LaneRect(lane).height() >= 36) {
            painter.setFont(small);
            const QString unit = ' ' + QString::fromStdString(info.Unit);
            // Gives the lane's limits in the channel's unit when the document knows its volts per
            // count, and as plain counts otherwise.
            auto unitText = [&](double counts) {
                return voltsPerCount
                           ? QString::number(logread::ValueInUnit(info, counts, *voltsPerCount),
                                             'g', 3) +
                                 unit
                           : QString::number(counts, 'f', 0);
            };
            painter.drawText(label, Qt::AlignRight | Qt::AlignTop, unitText(high));
            painter.drawText(label, Qt::AlignRight | Qt::AlignBottom, unitText(low));
            painter.setFont(font());
        }
    }

    // The time axis: steps of 1, 2 or 5 times a power of ten, about 110 pixels apart.
    const int axisTop = height() - AxisHeight;
    painter.fillRect(QRect(0, axisTop, width(), AxisHeight), QColor(236, 236, 236));
    const double rate = RateHz() > 0 ? RateHz() : 1.0;
    // Takes the first round step no shorter than 110 pixels. At 1000 Hz and 10 sweeps per pixel,
    // 110 pixels are 1.1 s, so the power is 1 and the step 2 s, or 2000 sweeps. Factor 10 serves
    // the case where even 5 times the power is too short. Without a rate, one sweep counts as one
    // second.
    const double rough = 110 * FSweepsPerPixel / rate;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    double stepSeconds = power;
    for (double factor : {1.0, 2.0, 5.0, 10.0})
        if (power * factor >= rough) {
            stepSeconds = power * factor;
            break;
        }
    const double step = stepSeconds * rate;
    painter.setPen(Qt::black);
    // Starts at the first multiple of the step inside the view, so ticks stay on round values
    // while panning: from sweep 3500 with a step of 2000, the first is at 4000.
    for (double tick = std::ceil(FFirstSweep / step) * step; tick < SweepAt(width());
         tick += step) {
        const int x =
            LabelWidth + static_cast<int>(std::lround((tick - FFirstSweep) / FSweepsPerPixel));
        painter.drawLine(x, axisTop, x, axisTop + 4);
        painter.drawText(QRect(x - 60, axisTop + 4, 120, AxisHeight - 4),
                         Qt::AlignHCenter | Qt::AlignTop, AxisLabel(tick, step));
    }

    // Markers: a line across the lanes and the time axis where the run was marked, its text at
    // the top. Their places come from the summary pass: after a gap the recorded word count is
    // not the sweep, and one the pass has not reached yet is not drawn. A run still recording
    // gains them as its journal does.
    painter.setFont(small);
    for (const logread::TPlacedMarker& placed : FDocument->Markers()) {
        const logread::TLogMarker& marker = placed.Marker;
        if (!placed.Place.InLog)
            continue;
        const double sweep = static_cast<double>(placed.Place.Sweep);
        const double offset = (sweep - FFirstSweep) / FSweepsPerPixel;
        // Tested before the conversion to int, since a marker far outside a closely zoomed view
        // can have a very large offset.
        if (offset < 0 || offset >= plotWidth)
            continue;
        const int x = LabelWidth + static_cast<int>(std::lround(offset));
        painter.setPen(QPen(MarkerColor, 1, Qt::DashLine));
        painter.drawLine(x, 0, x, axisTop + AxisHeight);
        const QString text = QString::fromStdString(marker.Text);
        if (!text.isEmpty()) {
            const QRect box(x + 2, 1, 160, painter.fontMetrics().height());
            painter.fillRect(painter.boundingRect(box, Qt::AlignLeft | Qt::AlignTop, text),
                             QColor(255, 255, 255, 220));
            painter.setPen(MarkerColor);
            painter.drawText(box, Qt::AlignLeft | Qt::AlignTop, text);
        }
    }
    painter.setFont(font());

    if (FDrag == TDrag::Range) {
        const int left = std::min(FDragStartX, FDragX);
        painter.fillRect(QRect(left, 0, std::abs(FDragX - FDragStartX), axisTop),
                         QColor(60, 120, 255, 60));
    }
}

// A wheel notch is 120 units and scales by 1.25; finer devices send parts of a notch and get a
// matching part of the zoom. Zooming a lane leaves the time axis alone, so it does not end
// following.
void TLanesWidget::wheelEvent(QWheelEvent* event) {
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0)
        return;
    const QPointF at = event->position();
    if (event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier)) {
        ZoomLane(LaneAt(static_cast<int>(at.y())), std::pow(1.25, steps));
    } else if (at.x() >= LabelWidth) {
        UserMoved();
        Zoom(std::pow(1.25, steps), at.x());
    }
    event->accept();
}

void TLanesWidget::mousePressEvent(QMouseEvent* event) {
    if (event->position().x() < LabelWidth)
        return;
    FDragStartX = FDragX = static_cast<int>(event->position().x());
    // Panning is measured from this sweep, so rounding does not add up over many move events.
    FDragStartSweep = FFirstSweep;
    if (event->button() == Qt::RightButton ||
        (event->button() == Qt::LeftButton && (event->modifiers() & Qt::ShiftModifier)))
        FDrag = TDrag::Range;
    else if (event->button() == Qt::LeftButton)
        FDrag = TDrag::Pan;
}

void TLanesWidget::mouseMoveEvent(QMouseEvent* event) {
    const int x = static_cast<int>(event->position().x());
    // A press without sideways movement does not count as navigation, so a plain click leaves
    // following on.
    if (FDrag == TDrag::Pan && x != FDragX) {
        UserMoved();
        FDragX = x;
        SetView(FDragStartSweep - (x - FDragStartX) * FSweepsPerPixel, FSweepsPerPixel);
    } else if (FDrag == TDrag::Range) {
        FDragX = x;
        update();
    }
    emit CursorMoved(x >= LabelWidth ? SweepAt(x) : -1.0);
}

void TLanesWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (FDrag == TDrag::Range) {
        const int left = std::max(LabelWidth, std::min(FDragStartX, FDragX));
        const int right = std::max(FDragStartX, FDragX);
        FDrag = TDrag::None;
        // A range under 3 pixels counts as a click. Otherwise the marked range fills the plot: 100
        // pixels at 10 sweeps each, over 1000 columns, give 1 sweep per pixel.
        if (right - left >= 3) {
            UserMoved();
            const double first = SweepAt(left);
            SetView(first, (SweepAt(right) - first) / PlotWidth());
        }
        // Removes the drag's band even when the range was too short to zoom.
        update();
    }
    FDrag = TDrag::None;
    QWidget::mouseReleaseEvent(event);
}

void TLanesWidget::mouseDoubleClickEvent(QMouseEvent* event) {
    AutoScaleLane(LaneAt(static_cast<int>(event->position().y())));
}

void TLanesWidget::leaveEvent(QEvent*) {
    emit CursorMoved(-1.0);
}

// Zooming by key keeps the middle of the plot in place. Keys not handled here go to QWidget, which
// leaves them for the parent widget.
void TLanesWidget::keyPressEvent(QKeyEvent* event) {
    const double middle = LabelWidth + PlotWidth() / 2.0;
    switch (event->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        UserMoved();
        Zoom(2.0, middle);
        break;
    case Qt::Key_Minus:
        UserMoved();
        Zoom(0.5, middle);
        break;
    case Qt::Key_Left:
        UserMoved();
        Pan(-PlotWidth() / 8.0);
        break;
    case Qt::Key_Right:
        UserMoved();
        Pan(PlotWidth() / 8.0);
        break;
    case Qt::Key_Home:
        UserMoved();
        ShowWholeFile();
        break;
    case Qt::Key_End:
    case Qt::Key_F:
        SetFollowing(true);
        break;
    case Qt::Key_A:
        AutoScaleAll();
        break;
    case Qt::Key_0:
        ResetScales();
        break;
    default:
        QWidget::keyPressEvent(event);
    }
}
