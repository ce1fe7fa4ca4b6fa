/*
 * Routes POSIX signals into the Qt event loop through a local socket pair. The handler writes one
 * byte to the write end, whose descriptor it finds through the shared atomic. A QSocketNotifier on
 * the read end calls drain, which empties the pair and emits received. Only the instance that
 * claims the atomic first installs handlers, and its destructor restores the earlier ones.
 */
#include "Tessarune/QuitSignals.hpp"

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tessarune {

namespace {

// The write end of the current instance's pipe; -1 when none is installed.
std::atomic<int> wakeFd{-1};

// The handler keeps to an atomic load and a write, and it restores errno so the interrupted code
// never sees a value changed by the write.
extern "C" void onQuitSignal(int) {
    const int saved = errno;
    const int fd = wakeFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake-up; nothing is lost by dropping this one.
        [[maybe_unused]] ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

struct QuitSignals::Previous {
    std::vector<std::pair<int, struct sigaction>> actions;
};

QuitSignals::QuitSignals(QObject* parent) : QuitSignals({SIGINT, SIGTERM}, parent) {}

QuitSignals::QuitSignals(std::initializer_list<int> signalNumbers, QObject* parent)
    : QObject(parent), previous_(std::make_unique<Previous>()) {
    // Non-blocking ends keep the handler's write from ever blocking and let drain stop once the
    // pair is empty; on failure both ends stay -1 and installed_ stays false.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_) != 0) {
        fds_[0] = fds_[1] = -1;
        return;
    }
    int expected = -1;
    // A second instance keeps its pair but installs no notifier or handlers, so isInstalled
    // reports false.
    if (!wakeFd.compare_exchange_strong(expected, fds_[1])) return;  // another instance owns them

    notifier_ = new QSocketNotifier(fds_[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &QuitSignals::drain);

    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes system calls the signal interrupted instead of failing them with EINTR.
    action.sa_flags = SA_RESTART;
    installed_ = true;
    // One failed sigaction clears installed_, yet the handlers that did install stay in place and
    // are restored in the destructor.
    for (int signal : signalNumbers) {
        struct sigaction old {};
        if (::sigaction(signal, &action, &old) == 0) {
            previous_->actions.emplace_back(signal, old);
        } else {
            installed_ = false;
        }
    }
}

QuitSignals::~QuitSignals() {
    // Handlers are restored before the write end is given up, so a late signal never writes to a
    // closed descriptor.
    for (auto& [signal, old] : previous_->actions) ::sigaction(signal, &old, nullptr);
    int mine = fds_[1];
    // Clears the atomic only if it still holds this instance's write end.
    wakeFd.compare_exchange_strong(mine, -1);
    delete notifier_;
    notifier_ = nullptr;
    for (int fd : fds_) {
        if (fd >= 0) ::close(fd);
    }
}

void QuitSignals::drain() {
    char buffer[64];
    // Reads until the non-blocking read finds nothing left, so a burst of signals produces one
    // received.
    while (::read(fds_[0], buffer, sizeof buffer) > 0) {
    }
    emit received();
}

}  // namespace tessarune
