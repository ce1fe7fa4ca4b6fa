#pragma once

#include <QImage>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <optional>

#include "core/AppState.hpp"
#include "core/Geometry.hpp"
#include "Tessarune/model/PanelData.hpp"

class QLabel;

class QProgressBar;

namespace tessarune {

class AppModel;

// The live frame scaled to fit, with the detected disk, the target and the error drawn over it. A
// click places the target (after a confirmation while guiding).
class PreviewView : public QWidget {
    Q_OBJECT

public:
    explicit PreviewView(AppModel* model, QWidget* parent = nullptr);

    // A clicked point waiting for the confirmation "Changing the target stops guiding.".
    const std::optional<ImagePoint>& confirmTarget() const { return confirmTarget_; }
    // The open confirmation, if any.
    QMessageBox* confirmation() const { return confirmation_; }
    // Sends the parked point as the new target, then clears it.
    void confirmSetTarget();

    // Places the target or asks for confirmation; a click at view point `at`, with what was drawn.
    void handleTap(QPointF at);

    // The content currently shown and the fit the image was last drawn with.
    PreviewContent content() const { return content_; }
    std::optional<PreviewFit> drawnFit() const;

    QSize sizeHint() const override { return {960, 600}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void sync();
    void dismissConfirmation();

    // What the view was last drawn with: the frame's size and the session's state.
    struct Drawn {
        std::int64_t frameWidth = 0;
        std::int64_t frameHeight = 0;
        AppState state;
    };

    // What a repaint would draw (besides the view's size): the content, the image, the frame's
    // size and the overlay in frame pixels. A snapshot that changes none of it repaints nothing.
    struct Look {
        PreviewContent content = PreviewContent::idle;
        qint64 image = 0;  // the preview image's cache key
        std::int64_t frameWidth = 0;
        std::int64_t frameHeight = 0;
        OverlayShapes overlay;
        bool operator==(const Look&) const = default;
    };
    Look look() const;

    // The preview scaled to the size it is drawn at, made once per new image and size.
    const QImage& scaledPreview(const QRect& target, qreal pixelRatio);

    AppModel* model_;
    QImage scaled_;
    qint64 scaledFrom_ = 0;  // the source image's cache key
    QSize scaledSize_;
    PreviewContent content_ = PreviewContent::idle;
    std::optional<Drawn> drawn_;
    std::optional<Look> look_;  // what the last repaint request was for
    std::optional<ImagePoint> confirmTarget_;
    QPointer<QMessageBox> confirmation_;
    QWidget* placeholder_;
    QLabel* symbol_;
    QProgressBar* spinner_;
    QLabel* placeholderText_;
};

}  // namespace tessarune
