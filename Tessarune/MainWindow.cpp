/*
 * Assembles the main window's content and keeps its two banners in step with the model's snapshot.
 * From top to bottom the constructor stacks the sun-safety banner, the mode banner, the work area
 * (the preview beside a fixed column with the stop button over a scrolling status panel), the
 * control bar between two dividers, and a bottom row holding the error plot and the messages. sync
 * sets the banners after each snapshot change. Notifications open the export sheet or the safety
 * help, each at most once at a time and without blocking. Escape sends the stop request from
 * anywhere in the window.
 */
#include "Tessarune/MainWindow.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

#include "Tessarune/AppModel.hpp"
#include "Tessarune/AppNotifications.hpp"
#include "Tessarune/CameraControlPanel.hpp"
#include "Tessarune/ControlBar.hpp"
#include "Tessarune/ErrorPlot.hpp"
#include "Tessarune/ExportSheet.hpp"
#include "Tessarune/MessagesView.hpp"
#include "Tessarune/PanelStyle.hpp"
#include "Tessarune/PreviewView.hpp"
#include "Tessarune/StatusPanel.hpp"
#include "Tessarune/StopButton.hpp"
#include "Tessarune/ViewKit.hpp"
#include "Tessarune/model/PanelData.hpp"

namespace tessarune {

namespace {

// A sunken line between areas; VLine separates side by side, HLine top from bottom.
QFrame* divider(QFrame::Shape shape, QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(shape);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Black text (and symbol) on a coloured strip, whatever the palette's text colour.
void setBlack(QWidget* widget) {
    // All three colour groups are set, so the text stays black when the window is inactive or the
    // widget is disabled.
    QPalette palette = widget->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::WindowText, Qt::black);
    }
    widget->setPalette(palette);
}

// A symbol followed by a text, as one label-like row.
QWidget* symbolLabel(const QString& symbol, const QString& text, QWidget* parent, TextStyle style, bool bold,
                     QLabel** textOut, std::optional<Tone> tone) {
    // The text label comes back through `textOut` so that callers can rename it or set its text
    // later; with no tone, icon and text are forced black for use on a coloured strip.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* icon = new QLabel(row);
    icon->setObjectName(QStringLiteral("symbol"));
    auto* label = new QLabel(text, row);
    label->setObjectName(QStringLiteral("text"));
    label->setTextFormat(Qt::PlainText);
    setTextStyle(label, style, bold);
    if (tone) {
        setTone(icon, *tone);
        setTone(label, *tone);
    } else {
        setBlack(icon);
        setBlack(label);
    }
    // This runs after setTextStyle because the symbol's size is the styled font's line height,
    // which makes the symbol match the text.
    setSymbol(icon, symbol, QFontMetrics(label->font()).height());
    layout->addWidget(icon, 0, Qt::AlignVCenter);
    layout->addWidget(label, 1, Qt::AlignVCenter);
    if (textOut) *textOut = label;
    return row;
}

}  // namespace

// --- SunSafetyBanner -------------------------------------------------------------------------

SunSafetyBanner::SunSafetyBanner(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("sunSafetyBanner"));
    // Without auto-fill the orange Window colour set below would not be painted behind the banner.
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, toneColor(Tone::orange, palette));
    }
    setPalette(palette);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 6);
    QLabel* label = nullptr;
    layout->addWidget(symbolLabel(QStringLiteral("sun.max.trianglebadge.exclamationmark"), QString::fromUtf8(text),
                                  this, TextStyle::body, true, &label, std::nullopt),
                      1);
    // `label` is set here because symbolLabel always writes it when given a non-null `textOut`.
    label->setWordWrap(true);
    label->setObjectName(QStringLiteral("sunSafetyText"));
}

// --- ModeBanner ------------------------------------------------------------------------------

ModeBanner::ModeBanner(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("modeBanner"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->setSpacing(10);
    // The mode text starts empty; present fills it in once a simulated snapshot arrives.
    mode_ = symbolLabel(QStringLiteral("testtube.2"), QString(), this, TextStyle::headline, true, &modeText_,
                        std::nullopt);
    mode_->setObjectName(QStringLiteral("modeLabel"));
    modeText_->setObjectName(QStringLiteral("modeText"));
    layout->addWidget(mode_, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    QLabel* recText = nullptr;
    rec_ = symbolLabel(QStringLiteral("record.circle.fill"), QStringLiteral("REC"), this, TextStyle::headline, true,
                       &recText, Tone::red);
    rec_->setObjectName(QStringLiteral("recLabel"));
    recText->setObjectName(QStringLiteral("recText"));
    layout->addWidget(rec_, 0, Qt::AlignVCenter);
}

QString ModeBanner::modeText(const SessionSnapshot& snapshot) {
    // Only replayed frames get the replay wording; a snapshot with no frame info at all gets the
    // simulation wording.
    if (snapshot.frameInfo && snapshot.frameInfo->origin.is<FrameOrigin::Replay>()) {
        return QString::fromUtf8("REPLAY \u2014 recorded frames, no hardware");
    }
    return QString::fromUtf8("SIMULATION \u2014 no hardware is being controlled");
}

void ModeBanner::present(const std::optional<SessionSnapshot>& snapshot) {
    // With no snapshot both flags are false and the whole banner is hidden.
    const bool simulated = snapshot && snapshot->isSimulation;
    const bool recording = snapshot && snapshot->isRecordingFrames;
    setVisible(simulated || recording);
    mode_->setVisible(simulated);
    if (simulated) modeText_->setText(modeText(*snapshot));
    rec_->setVisible(recording);
    // A repaint is requested only when the tint actually changes, not on every snapshot.
    if (tinted_ != simulated) {
        tinted_ = simulated;
        update();
    }
}

void ModeBanner::paintEvent(QPaintEvent*) {
    if (!tinted_) return;  // a strip with only "REC" has no background of its own
    QPainter painter(this);
    // A yellow wash at 85 % opacity behind the simulation or replay text.
    painter.fillRect(rect(), panelstyle::withAlpha(panelstyle::yellow(), 0.85));
}

// --- SafetyHelpView --------------------------------------------------------------------------

QStringList SafetyHelpView::texts() {
    // The order matters: the dialog names these labels by position from a parallel list of five
    // names, and finds three of them by those names for styling.
    return {
        QStringLiteral("Safety Limitations"),
        QStringLiteral("A guide output may stay active if the computer crashes or USB communication fails completely "
                       "during a pulse. Software cannot guarantee release in that case. Tessarune bounds every pulse "
                       "to the configured maximum (default 1.5 s), runs a watchdog that releases all outputs, and "
                       "releases all ST-4 lines whenever it connects to a camera, stops, hits an error or quits."),
        QStringLiteral("Stay with the mount while guiding. If the mount keeps moving after Stop Guiding, unplug the "
                       "ST-4 cable. Tessarune never changes the mount's mode, alignment, parking or tracking."),
        QStringLiteral("Daytime and twilight"),
        QString::fromUtf8(controlbar::sunSafetyMessage),
    };
}

SafetyHelpView::SafetyHelpView(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("safetyHelp"));
    setWindowTitle(QStringLiteral("Safety Limitations"));
    setFixedWidth(520);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    const QStringList shown = texts();
    // One name per entry of texts(), in the same order; this list must stay as long as texts(),
    // since the loop indexes it by the texts' count.
    const char* names[] = {"safetyTitle", "safetyOutputs", "safetyStay", "safetyDaytimeTitle", "safetySun"};
    for (int i = 0; i < shown.size(); ++i) {
        auto* label = new QLabel(shown[i], this);
        label->setObjectName(QString::fromLatin1(names[i]));
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        // The width inside the padding, so that the wrapped lines decide the height.
        label->setFixedWidth(520 - 40);
        layout->addWidget(label);
    }
    // These lookups rely on the object names given in the loop above.
    setTextStyle(findChild<QLabel*>(QStringLiteral("safetyTitle")), TextStyle::title2, true);
    setTone(findChild<QLabel*>(QStringLiteral("safetyStay")), Tone::secondary);
    setTextStyle(findChild<QLabel*>(QStringLiteral("safetyDaytimeTitle")), TextStyle::headline);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    ok_ = new QPushButton(QStringLiteral("OK"), this);
    ok_->setObjectName(QStringLiteral("okButton"));
    ok_->setDefault(true);  // Return
    // The dialog closes through accept, which also emits finished, and MainWindow uses that signal
    // to forget it.
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(ok_);
    layout->addLayout(buttons);
}

// --- MainWindow ------------------------------------------------------------------------------

MainWindow::MainWindow(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("mainWindowContent"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    sunBanner_ = new SunSafetyBanner(this);
    root->addWidget(sunBanner_);
    modeBanner_ = new ModeBanner(this);
    root->addWidget(modeBanner_);

    // The work area: the preview, and the stop button above the scrolling status column.
    auto* work = new QWidget(this);
    work->setObjectName(QStringLiteral("workArea"));
    auto* workLayout = new QHBoxLayout(work);
    workLayout->setContentsMargins(0, 0, 0, 0);
    workLayout->setSpacing(0);
    preview_ = new PreviewView(&model_, work);
    preview_->setObjectName(QStringLiteral("previewView"));
    preview_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The preview takes what the fixed parts leave; its preferred size must not widen the window.
    preview_->setMinimumSize(0, 0);
    workLayout->addWidget(preview_, 1);
    workLayout->addWidget(divider(QFrame::VLine, work));

    auto* column = new QWidget(work);
    column->setObjectName(QStringLiteral("rightColumn"));
    // A fixed width, so that only the preview grows or shrinks when the window is resized.
    column->setFixedWidth(320);
    auto* columnLayout = new QVBoxLayout(column);
    // 12 pixels of padding on every side; the status panel's scroll bar alone reaches into the
    // right padding, where the overlay indicators of other platforms would be, so that the panel
    // keeps as much of the column's width as it can.
    columnLayout->setContentsMargins(12, 12, 0, 12);
    columnLayout->setSpacing(12);
    auto* stopBox = new QHBoxLayout();
    // The right margin of 12 gives the stop button the padding that the column leaves out on its
    // right side.
    stopBox->setContentsMargins(0, 0, 12, 0);
    stop_ = new StopButton(&model_, column);
    stop_->setObjectName(QStringLiteral("stopButton"));
    stopBox->addWidget(stop_);
    columnLayout->addLayout(stopBox);
    // Only the status panel scrolls; the stop button stays in view.
    auto* scroll = new QScrollArea(column);
    scroll->setObjectName(QStringLiteral("statusScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // An always-visible scroll bar keeps the panel's width the same whether or not its content
    // overflows.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    status_ = new StatusPanel(&model_);
    status_->setObjectName(QStringLiteral("statusPanel"));
    // The camera controls live inside the status panel and scroll with it.
    status_->setCameraControls(new CameraControlPanel(model_));
    // The panel takes the viewport's width rather than widening past the fixed column.
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    scroll->setWidget(status_);
    columnLayout->addWidget(scroll, 1);
    workLayout->addWidget(column);
    root->addWidget(work, 1);

    root->addWidget(divider(QFrame::HLine, this));
    controlBar_ = new ControlBar(model_, this);  // its own padding: 12 left and right, 8 above and below
    root->addWidget(controlBar_);
    root->addWidget(divider(QFrame::HLine, this));

    // The bottom row: the tracking-error plot and the messages.
    auto* bottom = new QWidget(this);
    bottom->setObjectName(QStringLiteral("bottomRow"));
    // A fixed height, so that extra window height goes to the work area, which has stretch 1.
    bottom->setFixedHeight(190);
    auto* bottomLayout = new QHBoxLayout(bottom);
    bottomLayout->setContentsMargins(0, 0, 0, 0);
    bottomLayout->setSpacing(0);
    auto* plotBox = new QWidget(bottom);
    plotBox->setObjectName(QStringLiteral("errorPlotBox"));
    auto* plotLayout = new QVBoxLayout(plotBox);
    plotLayout->setContentsMargins(8, 8, 8, 8);
    plot_ = new ErrorPlot(&model_, plotBox);
    plot_->setObjectName(QStringLiteral("errorPlot"));
    plotLayout->addWidget(plot_);
    bottomLayout->addWidget(plotBox, 1);
    bottomLayout->addWidget(divider(QFrame::VLine, bottom));
    messages_ = new MessagesView(&model_, bottom);
    messages_->setObjectName(QStringLiteral("messagesView"));
    // A fixed width for the messages; the plot box takes the rest of the row with stretch 1.
    messages_->setFixedWidth(420);
    bottomLayout->addWidget(messages_);
    root->addWidget(bottom);

    // Escape anywhere in the window, also while a child has the focus: the stop request, in every
    // state (the engine refuses it where nothing runs). It goes ahead of waiting intents.
    escape_ = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape_->setObjectName(QStringLiteral("escapeShortcut"));
    // WindowShortcut makes Escape work while any child of the window has the focus.
    escape_->setContext(Qt::WindowShortcut);
    // Holding Escape down sends a single stop request rather than a stream of them.
    escape_->setAutoRepeat(false);
    connect(escape_, &QShortcut::activated, this, [this] { model_.stopGuiding(); });

    connect(&AppNotifications::instance(), &AppNotifications::posted, this, &MainWindow::notified);
    connect(&model_, &AppModel::snapshotChanged, this, &MainWindow::sync);
    // Sets the banners from the current snapshot right away, before any change arrives.
    sync();
}

MainWindow::~MainWindow() = default;

void MainWindow::sync() {
    const std::optional<SessionSnapshot>& snapshot = model_.snapshot();
    // Whether the sun banner shows is decided entirely by showsSunSafetyBanner for this snapshot.
    sunBanner_->setVisible(showsSunSafetyBanner(snapshot));
    modeBanner_->present(snapshot);
}

void MainWindow::notified(const QString& name) {
    // The two checks are independent; a name matching neither opens nothing.
    if (name == AppNotifications::showExport) presentExport();
    if (name == AppNotifications::showSafetyHelp) presentSafety();
}

void MainWindow::presentExport() {
    if (exportSheet_) return;  // already open: nothing changes
    auto* sheet = new ExportSheet(model_, {}, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // WA_DeleteOnClose frees the sheet, and this slot clears the pointer so a later request can
    // open a new one.
    connect(sheet, &QDialog::finished, this, [this] { exportSheet_ = nullptr; });
    exportSheet_ = sheet;
    presentWithoutBlocking(sheet);
}

void MainWindow::presentSafety() {
    // Already open: the request is ignored, in the same way as for the export sheet.
    if (safetyHelp_) return;
    auto* help = new SafetyHelpView(this);
    help->setAttribute(Qt::WA_DeleteOnClose);
    connect(help, &QDialog::finished, this, [this] { safetyHelp_ = nullptr; });
    safetyHelp_ = help;
    presentWithoutBlocking(help);
}

}  // namespace tessarune
