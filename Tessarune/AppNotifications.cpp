/*
 * Posts names through one lazily built static centre, whose `posted` signal every listener shares.
 */
#include "Tessarune/AppNotifications.hpp"

namespace tessarune {

AppNotifications& AppNotifications::instance() {
    static AppNotifications centre;
    return centre;
}

void AppNotifications::post(const QString& name) { emit instance().posted(name); }

}  // namespace tessarune
