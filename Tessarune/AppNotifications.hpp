#pragma once

#include <QObject>
#include <QString>

namespace tessarune {

// The application's notification centre: menu commands post a name, windows listen for it.
// Main thread only.
class AppNotifications : public QObject {
    Q_OBJECT

public:
    static inline const QString showExport = QStringLiteral("Tessarune.showExport");
    static inline const QString showSafetyHelp = QStringLiteral("Tessarune.showSafetyHelp");

    // The process-wide centre.
    static AppNotifications& instance();
    // Posts `name` to every listener, with no object and no extra information.
    static void post(const QString& name);

signals:
    void posted(const QString& name);
};

}  // namespace tessarune
