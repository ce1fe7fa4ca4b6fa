#pragma once

#include <QObject>
#include <initializer_list>
#include <memory>

class QSocketNotifier;

namespace tessarune {

// Turns SIGINT and SIGTERM into a signal on the main thread's event loop: the handler only writes
// one byte into a pipe of its own, and a socket notifier on the other end emits `received`. A
// signal that arrives before the event loop runs waits in the pipe. One instance at a time; the
// previous handlers come back when it is destroyed.
class QuitSignals : public QObject {
    Q_OBJECT

public:
    explicit QuitSignals(QObject* parent = nullptr);
    QuitSignals(std::initializer_list<int> signalNumbers, QObject* parent = nullptr);
    ~QuitSignals() override;
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // False when the pipe or a handler could not be set up (then signals keep their old effect).
    bool isInstalled() const { return installed_; }

signals:
    // Once per wake-up of the event loop, however many signals came meanwhile.
    void received();

private:
    void drain();

    int fds_[2] = {-1, -1};
    QSocketNotifier* notifier_ = nullptr;
    bool installed_ = false;
    struct Previous;
    std::unique_ptr<Previous> previous_;
};

}  // namespace tessarune
