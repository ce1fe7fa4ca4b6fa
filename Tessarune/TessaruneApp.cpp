#include "Tessarune/TessaruneApp.hpp"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>
#include <clocale>
#include <unistd.h>
#include <utility>

#include "Tessarune/AppNotifications.hpp"
#include "Tessarune/MainWindow.hpp"
#include "Tessarune/ProductionEnvironment.hpp"
#include "Tessarune/QuitSignals.hpp"
#include "Tessarune/SettingsView.hpp"
#include "Tessarune/Updater.hpp"

#ifndef TESSARUNE_PROJECT_PAGE
#define TESSARUNE_PROJECT_PAGE ""
#endif
#ifndef TESSARUNE_INSTALLED_README
#define TESSARUNE_INSTALLED_README "/usr/local/share/doc/tessarune/README.md"
#endif

namespace tessarune {

namespace {

const QKeySequence stopGuidingKeys(Qt::CTRL | Qt::Key_Period);

void runOnMainThreadAfter(std::chrono::milliseconds delay, std::function<void()> work) {
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);  // on the monotonic clock, like every Qt timer
    QObject::connect(timer, &QTimer::timeout, timer, [timer, work = std::move(work)] {
        timer->deleteLater();
        work();
    });
    timer->start(delay);
}

// The shutdown did not finish in time: leave now. A thread may hang in a driver, so nothing is
// joined and no destructor runs; the session has released the guide lines first.
void leaveAtOnce() {
    static const char text[] = "Tessarune: the session did not shut down within 2 s; quitting without waiting.\n";
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, text, sizeof text - 1);
    ::_exit(0);
}

QAction* addAction(QMenu* menu, const QString& objectName, const QString& text, const QKeySequence& keys = {}) {
    QAction* action = menu->addAction(text);
    action->setObjectName(objectName);
    action->setMenuRole(QAction::NoRole);
    if (!keys.isEmpty()) {
        action->setShortcut(keys);
        // The menu bar is the main window's, but its commands stand for the whole application.
        action->setShortcutContext(Qt::ApplicationShortcut);
    }
    return action;
}

bool isStopGuidingKey(const QKeyEvent& key) {
    const Qt::KeyboardModifiers modifiers = key.modifiers() & ~Qt::KeypadModifier;
    return QKeySequence(QKeyCombination(modifiers, Qt::Key(key.key()))) == stopGuidingKeys;
}

}  // namespace

TessaruneApp::TessaruneApp(AppModel::Environment environment, Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
    if (!options_.runAfter) options_.runAfter = runOnMainThreadAfter;
    if (!options_.cutOff) options_.cutOff = leaveAtOnce;

    model_ = std::make_unique<AppModel>(std::move(environment));

    Updater::Options updaterOptions;
    updaterOptions.orderlyQuit = [this] { requestQuit(); };
    updaterOptions.makeController = options_.makeUpdateController;
    updater_ = std::make_unique<Updater>([this] { return isBusy(); }, std::move(updaterOptions));
    connect(updater_.get(), &Updater::noticeForUser, this, &TessaruneApp::tellUser);

    window_ = std::make_unique<QMainWindow>();
    window_->setObjectName(QStringLiteral("main"));
    window_->setWindowTitle(windowTitle);
    window_->setMinimumSize(minimumWidth, minimumHeight);
    content_ = new MainWindow(*model_, window_.get());
    window_->setCentralWidget(content_);
    window_->installEventFilter(this);

    settings_ = new SettingsView(model_.get(), window_.get());
    settings_->setObjectName(QStringLiteral("settings"));

    buildMenus();
    // "Stop Guiding" also while a modal sheet shadows the menu bar's shortcut.
    qApp->installEventFilter(this);
}

TessaruneApp::~TessaruneApp() {
    if (qApp) qApp->removeEventFilter(this);
    window_.reset();  // the windows and dialogs first: they refer to the model
    updater_.reset();
    model_.reset();
}

void TessaruneApp::show() {
    window_->show();
    window_->raise();
    window_->activateWindow();
}

bool TessaruneApp::isBusy() const {
    if (!model_ || !model_->snapshot()) return false;
    const AppState& state = model_->snapshot()->state;
    return state.is<AppState::Calibrating>() || state.is<AppState::Guiding>();
}

void TessaruneApp::buildMenus() {
    QMenuBar* bar = window_->menuBar();
    bar->setNativeMenuBar(false);  // the commands stay inside the window on every desktop

    QMenu* app = bar->addMenu(QStringLiteral("Tessarune"));
    app->setObjectName(QStringLiteral("applicationMenu"));
    connect(addAction(app, QStringLiteral("aboutAction"), QStringLiteral("About Tessarune")), &QAction::triggered,
            this, &TessaruneApp::showAboutPanel);
    connect(addAction(app, QStringLiteral("checkForUpdatesAction"), QStringLiteral("Check for Updates…")),
            &QAction::triggered, this, [this] { updater_->checkForUpdates(); });
    app->addSeparator();
    connect(addAction(app, QStringLiteral("settingsAction"), QStringLiteral("Settings…"),
                      QKeySequence(Qt::CTRL | Qt::Key_Comma)),
            &QAction::triggered, this, &TessaruneApp::showSettings);
    app->addSeparator();
    connect(addAction(app, QStringLiteral("quitAction"), QStringLiteral("Quit"), QKeySequence(Qt::CTRL | Qt::Key_Q)),
            &QAction::triggered, this, &TessaruneApp::requestQuit);

    QMenu* file = bar->addMenu(QStringLiteral("File"));
    file->setObjectName(QStringLiteral("fileMenu"));
    connect(addAction(file, QStringLiteral("exportAction"), QStringLiteral("Export Session Log…"),
                      QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E)),
            &QAction::triggered, this, [] { AppNotifications::post(AppNotifications::showExport); });

    QMenu* guiding = bar->addMenu(QStringLiteral("Guiding"));
    guiding->setObjectName(QStringLiteral("guidingMenu"));
    stopAction_ = addAction(guiding, QStringLiteral("stopGuidingAction"), QStringLiteral("Stop Guiding"),
                            stopGuidingKeys);
    connect(stopAction_, &QAction::triggered, this, &TessaruneApp::stopGuiding);

    QMenu* help = bar->addMenu(QStringLiteral("Help"));
    help->setObjectName(QStringLiteral("helpMenu"));
    connect(addAction(help, QStringLiteral("safetyAction"), QStringLiteral("Safety Limitations")),
            &QAction::triggered, this, [] { AppNotifications::post(AppNotifications::showSafetyHelp); });
}

void TessaruneApp::stopGuiding() {
    // Sent ahead of every intent still waiting; the session decides what it means now.
    if (model_) model_->stopGuiding();
}

bool TessaruneApp::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_.get() && event->type() == QEvent::Close) {
        // Closing the main window always quits: the menus and the stop controls live only there.
        if (settings_) settings_->hide();
        requestQuit();
        return false;  // the window closes now; the quit goes on without it
    }
    // A key press reaches a widget only when no shortcut took it: while a modal sheet shadows
    // the menu bar, or while the focused control claims the keys for itself.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
        const auto& key = static_cast<const QKeyEvent&>(*event);
        if (isStopGuidingKey(key)) {
            stopGuiding();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void TessaruneApp::showAboutPanel() {
    if (about_) {
        about_->raise();
        about_->activateWindow();
        return;
    }
    auto* dialog = new QDialog(window_.get());
    dialog->setObjectName(QStringLiteral("aboutDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("About Tessarune"));
    auto* layout = new QVBoxLayout(dialog);
    layout->setSpacing(8);
    layout->setContentsMargins(24, 20, 24, 16);

    auto* name = new QLabel(QStringLiteral("Tessarune"), dialog);
    name->setObjectName(QStringLiteral("aboutName"));
    QFont nameFont = name->font();
    nameFont.setBold(true);
    nameFont.setPointSizeF(nameFont.pointSizeF() * 1.4);
    name->setFont(nameFont);
    name->setAlignment(Qt::AlignCenter);
    layout->addWidget(name);

    auto* version = new QLabel(
        QStringLiteral("Version %1").arg(QString::fromStdString(model_->applicationVersionText())), dialog);
    version->setObjectName(QStringLiteral("aboutVersion"));
    version->setAlignment(Qt::AlignCenter);
    layout->addWidget(version);

    // The credits: the maker's line and the project page's link, in the small system font.
    QFont small = dialog->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    auto* maker = new QLabel(makerLine, dialog);
    maker->setObjectName(QStringLiteral("aboutMaker"));
    maker->setTextFormat(Qt::PlainText);
    maker->setFont(small);
    maker->setAlignment(Qt::AlignCenter);
    layout->addWidget(maker);

    auto* link = new QLabel(dialog);
    link->setObjectName(QStringLiteral("aboutLink"));
    link->setTextFormat(Qt::RichText);
    link->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                      .arg(projectPage().toString(QUrl::FullyEncoded).toHtmlEscaped(), projectPageText.toHtmlEscaped()));
    link->setOpenExternalLinks(true);
    link->setTextInteractionFlags(Qt::TextBrowserInteraction);
    link->setFont(small);
    link->setAlignment(Qt::AlignCenter);
    layout->addWidget(link);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, dialog);
    buttons->setCenterButtons(true);
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    layout->addWidget(buttons);

    about_ = dialog;
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void TessaruneApp::showSettings() {
    settings_->show();
    settings_->raise();
    settings_->activateWindow();
}

void TessaruneApp::tellUser(const UpdateNotice& notice) {
    auto* box = new QMessageBox(window_.get());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("Software Update"));
    box->setTextFormat(Qt::PlainText);  // the text may quote the feed: never rich text
    box->setText(notice.text);
    box->setIcon(notice.kind == UpdateNotice::Kind::failed ? QMessageBox::Warning : QMessageBox::Information);
    box->setStandardButtons(QMessageBox::Ok);
    box->setWindowModality(Qt::NonModal);
    box->show();
}

void TessaruneApp::requestQuit() {
    if (quitting_) return;
    quitting_ = true;
    if (!model_) {
        finish();
        return;
    }
    QPointer<TessaruneApp> self(this);
    // Whichever comes first ends the application: the shutdown's completion, or the bound.
    model_->shutdown(quitBudget, [self] {
        if (self) self->finish();
    });
    options_.runAfter(shutdownBound, [self] {
        if (self && !self->finished_) self->options_.cutOff();
    });
}

void TessaruneApp::finish() {
    if (finished_) return;
    finished_ = true;
    emit finished();
}

QUrl TessaruneApp::projectPageAddress(const QString& override, const QString& installedReadme) {
    if (!override.isEmpty()) return QUrl(override, QUrl::StrictMode);
    return QUrl::fromLocalFile(installedReadme);
}

QUrl TessaruneApp::projectPage() {
    return projectPageAddress(QString::fromUtf8(TESSARUNE_PROJECT_PAGE), QString::fromUtf8(TESSARUNE_INSTALLED_README));
}

int runTessaruneApp(int argc, char** argv, AppHooks hooks) {
    QApplication application(argc, argv);
    // QApplication took the numeric locale from the environment; every number the program reads
    // or writes as text is in the C form.
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName(QStringLiteral("Tessarune"));
    QApplication::setApplicationVersion(QString::fromStdString(applicationVersion()));
    QApplication::setDesktopFileName(QStringLiteral("tessarune"));
    // Only the orderly quit ends the event loop.
    QApplication::setQuitOnLastWindowClosed(false);

    QuitSignals quitSignals;
    AppModel::Environment environment = hooks.makeEnvironment ? hooks.makeEnvironment() : productionEnvironment();
    TessaruneApp app(std::move(environment), std::move(hooks.options));
    QObject::connect(&quitSignals, &QuitSignals::received, &app, &TessaruneApp::requestQuit);
    QObject::connect(&app, &TessaruneApp::finished, &application, &QCoreApplication::quit, Qt::QueuedConnection);
    app.show();
    if (hooks.started) hooks.started(app);
    if (app.hasFinished()) return 0;
    return QApplication::exec();
}

}  // namespace tessarune
