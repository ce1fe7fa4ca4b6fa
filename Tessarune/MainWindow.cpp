#include "Tessarune/MainWindow.hpp"

#include "Tessarune/AppModel.hpp"

namespace tessarune {

MainWindow::MainWindow(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {}

MainWindow::~MainWindow() = default;

}  // namespace tessarune
