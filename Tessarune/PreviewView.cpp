/*
 * Shows the latest preview frame scaled to fit, with overlay shapes on top, or a placeholder
 * showing a spinner while waiting or a symbol when idle. Left clicks on the image become target
 * requests. sync derives the content from the model's snapshot and whether an image exists, and
 * repaints only when the Look (content, image cache key, frame size and overlay in frame pixels)
 * changes. paintEvent records in drawn_ the frame size and state it drew, and handleTap maps
 * clicks through that record. While guiding, a click is parked until a non-blocking confirmation
 * dialog is accepted.
 */
#include "Tessarune/PreviewView.hpp"

#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "Tessarune/AppModel.hpp"
#include "Tessarune/PanelStyle.hpp"
#include "Tessarune/ViewKit.hpp"
#include "session/UserIntent.hpp"

namespace tessarune {

PreviewView::PreviewView(AppModel* model, QWidget* parent) : QWidget(parent), model_(model) {
    // paintEvent covers every pixel, either with black or with the image.
    setAttribute(Qt::WA_OpaquePaintEvent);
    placeholder_ = new QWidget(this);
    placeholder_->setObjectName(QStringLiteral("placeholder"));
    auto* outer = new QVBoxLayout(this);
    outer->addWidget(placeholder_, 0, Qt::AlignCenter);
    auto* stack = new QVBoxLayout(placeholder_);
    // The placeholder sits on the black fill: dimmed, but light.
    symbol_ = new QLabel(placeholder_);
    symbol_->setObjectName(QStringLiteral("symbol"));
    panelstyle::setSecondaryOnDark(symbol_);
    setSymbol(symbol_, QStringLiteral("moon.stars"), 64);  // 48 points
    symbol_->setAlignment(Qt::AlignCenter);
    spinner_ = new QProgressBar(placeholder_);
    spinner_->setObjectName(QStringLiteral("spinner"));
    spinner_->setRange(0, 0);  // indeterminate
    spinner_->setTextVisible(false);
    spinner_->setFixedWidth(120);
    placeholderText_ = new QLabel(placeholder_);
    placeholderText_->setObjectName(QStringLiteral("placeholderText"));
    placeholderText_->setAlignment(Qt::AlignCenter);
    // All three placeholder pieces get the light dimmed colour that shows on the black fill.
    for (QWidget* w : {static_cast<QWidget*>(symbol_), static_cast<QWidget*>(spinner_),
                       static_cast<QWidget*>(placeholderText_)}) {
        panelstyle::setSecondaryOnDark(w);
        stack->addWidget(w, 0, Qt::AlignHCenter);
    }

    connect(model_, &AppModel::snapshotChanged, this, &PreviewView::sync);
    connect(model_, &AppModel::previewImageChanged, this, &PreviewView::sync);
    sync();
}

// For an image, the placeholder is only hidden; the picture itself comes from paintEvent.
void PreviewView::sync() {
    const auto& snapshot = model_->snapshot();
    content_ = previewContent(snapshot, !model_->previewImage().isNull());
    placeholder_->setVisible(content_ != PreviewContent::image);
    if (content_ == PreviewContent::waiting) {
        placeholder_->layout()->setSpacing(12);
        symbol_->hide();
        spinner_->show();
        placeholderText_->setText(panelstyle::text(previewWaitingText));
    } else if (content_ == PreviewContent::idle) {
        placeholder_->layout()->setSpacing(8);
        symbol_->show();
        spinner_->hide();
        placeholderText_->setText(panelstyle::text(previewIdleText(snapshot)));
    }
    // A shown view counts as drawn with every snapshot, also one that changes nothing it paints:
    // a click asks the latest state.
    if (drawn_ && snapshot && isVisible()) drawn_->state = snapshot->state;
    // An unchanged Look means no repaint. Each new frame brings a new image cache key and so
    // repaints.
    Look next = look();
    if (look_ == next) return;
    look_ = std::move(next);
    update();
}

// The overlay is computed in frame pixels, so the Look does not depend on the widget's size.
PreviewView::Look PreviewView::look() const {
    Look look;
    look.content = content_;
    const auto& snapshot = model_->snapshot();
    if (content_ != PreviewContent::image || !snapshot || !snapshot->frameInfo) return look;
    look.image = model_->previewImage().cacheKey();
    look.frameWidth = snapshot->frameInfo->width;
    look.frameHeight = snapshot->frameInfo->height;
    // In frame pixels: the fit of the frame onto itself.
    const PreviewFit unit{1.0, static_cast<double>(look.frameWidth), static_cast<double>(look.frameHeight), 0.0, 0.0};
    look.overlay = overlayShapes(*snapshot, unit);
    return look;
}

// Reports the fit of the last drawn frame at the present widget size, or nothing when no image was
// drawn.
std::optional<PreviewFit> PreviewView::drawnFit() const {
    if (!drawn_) return std::nullopt;
    return PreviewFit::make(drawn_->frameWidth, drawn_->frameHeight, width(), height());
}

// The cached copy is remade when the source image, the target size in device pixels, or the
// source's nullness changes. For example, 400 by 300 at a ratio of 1.5 gives 600 by 450, never
// below 1 by 1.
const QImage& PreviewView::scaledPreview(const QRect& target, qreal pixelRatio) {
    const QImage& source = model_->previewImage();
    const QSize size(std::max(1, qRound(target.width() * pixelRatio)), std::max(1, qRound(target.height() * pixelRatio)));
    if (source.cacheKey() != scaledFrom_ || size != scaledSize_ || scaled_.isNull() != source.isNull()) {
        // Drawn smoothly from a 32-bit copy, once per frame and size: Qt's bilinear drawing of a
        // 32-bit image costs half of its smooth scaling, and a grey image would be converted first
        // by Qt's slower general path. The copy is made here, one lookup per pixel.
        scaled_ = QImage();
        if (!source.isNull()) {
            QImage rgb(source.size(), QImage::Format_RGB32);
            if (source.format() == QImage::Format_Grayscale8 && !rgb.isNull()) {
                const int width = source.width();
                const int height = source.height();
                for (int y = 0; y < height; ++y) {
                    const uchar* in = source.constScanLine(y);
                    auto* out = reinterpret_cast<QRgb*>(rgb.scanLine(y));
                    // A grey value v becomes an opaque pixel with equal red, green and blue; 0x80
                    // gives 0xFF808080.
                    for (int x = 0; x < width; ++x) out[x] = 0xFF000000u | (0x010101u * in[x]);
                }
            } else {
                // Other formats go through Qt's own conversion.
                rgb = source.convertToFormat(QImage::Format_RGB32);
            }
            scaled_ = QImage(size, QImage::Format_RGB32);
            if (!scaled_.isNull() && !rgb.isNull()) {
                QPainter painter(&scaled_);
                painter.setRenderHint(QPainter::SmoothPixmapTransform);
                painter.drawImage(QRect(QPoint(0, 0), size), rgb);
            }
        }
        // Tagged with the pixel ratio, so it draws at the frame's logical size.
        scaled_.setDevicePixelRatio(pixelRatio);
        scaledFrom_ = source.cacheKey();
        scaledSize_ = size;
    }
    return scaled_;
}

// Without an image, the view is black. drawn_ is reset so that clicks are ignored, and the scaled
// copy is released.
void PreviewView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const auto& snapshot = model_->snapshot();
    if (content_ != PreviewContent::image || !snapshot || !snapshot->frameInfo) {
        painter.fillRect(rect(), Qt::black);
        drawn_.reset();
        scaled_ = QImage();  // nothing kept while no image is shown
        scaledFrom_ = 0;
        return;
    }
    // The state drawn here, later refreshed by sync, decides how a click is handled.
    drawn_ = Drawn{snapshot->frameInfo->width, snapshot->frameInfo->height, snapshot->state};
    const PreviewFit fit = PreviewFit::make(drawn_->frameWidth, drawn_->frameHeight, width(), height());

    // The preview may be smaller than the frame; it is always stretched over the whole frame (the
    // pixels whose centres lie inside it), over a black fill.
    const QRect frame(QPoint(qRound(fit.originX), qRound(fit.originY)),
                      QPoint(qRound(fit.originX + fit.width) - 1, qRound(fit.originY + fit.height) - 1));
    // QRect built from two corners includes both, hence the - 1. An origin of 10.4 and width 300
    // give columns 10 to 309, which is 300 pixels.
    const qreal pixelRatio = painter.device()->devicePixelRatio();
    const QImage& image = frame.isEmpty() ? QImage() : scaledPreview(frame, pixelRatio);
    // At a fractional pixel ratio the image's edges need not meet the bars on whole device pixels.
    if (image.isNull() || pixelRatio != std::floor(pixelRatio)) {
        painter.fillRect(rect(), Qt::black);
    } else {
        // At whole pixel ratios, only the bars around the frame are filled, since the image covers
        // the frame itself.
        const QRegion bars = QRegion(rect()).subtracted(QRegion(frame));
        for (const QRect& bar : bars) painter.fillRect(bar, Qt::black);
    }
    if (!image.isNull()) painter.drawImage(frame.topLeft(), image);

    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    const OverlayShapes shapes = overlayShapes(*snapshot, fit);
    // The disk is drawn green when accepted and orange otherwise, as a circle with a cross 16
    // pixels across.
    if (shapes.disk) {
        const auto& d = *shapes.disk;
        painter.setPen(QPen(toneColor(d.accepted ? Tone::green : Tone::orange, palette()), 1.5));
        painter.drawEllipse(QPointF(d.cx, d.cy), d.radius, d.radius);
        painter.drawLine(QPointF(d.cx - 8, d.cy), QPointF(d.cx + 8, d.cy));
        painter.drawLine(QPointF(d.cx, d.cy - 8), QPointF(d.cx, d.cy + 8));
    }
    // The target is drawn as a cyan ring of radius 10 with a cross 28 pixels across.
    if (shapes.target) {
        const auto& t = *shapes.target;
        painter.setPen(QPen(panelstyle::cyan(), 1.5));
        painter.drawEllipse(QPointF(t.x, t.y), 10, 10);
        painter.setPen(QPen(panelstyle::cyan(), 1.0));
        painter.drawLine(QPointF(t.x - 14, t.y), QPointF(t.x + 14, t.y));
        painter.drawLine(QPointF(t.x, t.y - 14), QPointF(t.x, t.y + 14));
    }
    if (shapes.errorLine) {
        const auto& e = *shapes.errorLine;
        painter.setPen(QPen(panelstyle::yellow(), 1.5));
        painter.drawLine(QPointF(e.x1, e.y1), QPointF(e.x2, e.y2));
    }
}

// Only the left button sets a target; the event still goes on to the base class.
void PreviewView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) handleTap(event->position());
    QWidget::mousePressEvent(event);
}

// The fit is taken at the present size for the frame as last drawn; a click that yields no frame
// point sends nothing.
void PreviewView::handleTap(QPointF at) {
    // Only the image takes clicks, and only as it was last drawn.
    if (!drawn_) return;
    const PreviewFit fit = PreviewFit::make(drawn_->frameWidth, drawn_->frameHeight, width(), height());
    const auto point = previewTapPoint(fit, drawn_->frameWidth, drawn_->frameHeight, at.x(), at.y());
    if (!point) return;
    if (drawn_->state.is<AppState::Guiding>()) {
        confirmTarget_ = point;  // a second click replaces the parked point
        // Only one dialog at a time; later clicks while it is open just move the parked point.
        if (!confirmation_) {
            auto* box = new QMessageBox(this);
            box->setObjectName(QStringLiteral("confirmTarget"));
            box->setIcon(QMessageBox::Warning);
            box->setText(panelstyle::text(changeTargetConfirmation));
            box->setWindowTitle(panelstyle::text(changeTargetConfirmation));
            QPushButton* set = box->addButton(panelstyle::text(changeTargetAction), QMessageBox::DestructiveRole);
            set->setObjectName(QStringLiteral("setTargetAndStop"));
            box->addButton(QMessageBox::Cancel);
            // The dialog deletes itself once closed.
            box->setAttribute(Qt::WA_DeleteOnClose);
            // The action runs once the dialog has closed with it; any other way out clears the point.
            connect(box, &QMessageBox::finished, this, [this, box, set] {
                if (box->clickedButton() == set) confirmSetTarget();
                dismissConfirmation();
            });
            confirmation_ = box;
            makeRoomForTitle(box);
            presentWithoutBlocking(box);
        }
        return;
    }
    // Outside guiding, the point is sent at once without asking.
    model_->send(UserIntent::setTarget(TargetChoice::manual(*point)));
}

// Sends the parked point, if there is one, and always clears it.
void PreviewView::confirmSetTarget() {
    if (confirmTarget_) model_->send(UserIntent::setTarget(TargetChoice::manual(*confirmTarget_)));
    confirmTarget_.reset();
}

// Clears the parked point and the dialog pointer, so the next guiding click opens a new dialog.
void PreviewView::dismissConfirmation() {
    confirmTarget_.reset();
    confirmation_ = nullptr;
}

}  // namespace tessarune
