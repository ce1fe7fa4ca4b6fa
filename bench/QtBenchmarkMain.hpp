#pragma once

// The main of the benchmarks that draw widgets: a QApplication (offscreen unless QT_QPA_PLATFORM
// names another platform) around Google Benchmark's run.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QtGlobal>

namespace tessarune::bench {

inline int runWithQApplication(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace tessarune::bench
