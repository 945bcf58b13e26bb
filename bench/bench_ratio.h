// A main for benchmarks that time our code and a peer on the same input in
// the same run: after the usual table it prints, for each pair, both rates
// and how many times the peer's rate ours is.
#ifndef QZ_BENCH_RATIO_H
#define QZ_BENCH_RATIO_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace benchutil {

// ours and peer name benchmarks (full names, arguments included) whose
// iterations do the same work; goal is the ratio asked for (0: none).
struct RatePair {
    std::string label;
    std::string ours;
    std::string peer;
    double goal;
};

// Keeps the least CPU time per iteration of each benchmark over its
// repetitions (the one least disturbed by other load on the machine) while
// the console table is printed as usual.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
                const std::string name = run.run_name.function_name +
                                         (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
                const double t = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
                const auto known = seconds.find(name);
                if (known == seconds.end() || t < known->second) {
                    seconds[name] = t;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> seconds;
};

// Runs the benchmarks selected on the command line, then the ratio lines of
// the pairs whose both sides ran. Iterations per second are the rates.
// Unless the command line says otherwise, each benchmark runs repetitions
// times, in random order with the others, so that a burst of load hits both
// sides.
inline int runWithRatios(int argc, char** argv, const std::vector<RatePair>& pairs, int repetitions = 5)
{
    std::vector<char*> args(argv, argv + argc);
    bool given = false;
    for (int i = 1; i < argc; ++i) {
        given = given || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    }
    static std::string repetitionsFlag;
    repetitionsFlag = "--benchmark_repetitions=" + std::to_string(repetitions);
    static char kInterleave[] = "--benchmark_enable_random_interleaving=true";
    static char kAggregates[] = "--benchmark_report_aggregates_only=false";
    if (!given) {
        args.push_back(&repetitionsFlag[0]);
        args.push_back(kInterleave);
        args.push_back(kAggregates);
    }
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bool header = false;
    for (const RatePair& pair : pairs) {
        const auto ours = reporter.seconds.find(pair.ours);
        const auto peer = reporter.seconds.find(pair.peer);
        if (ours == reporter.seconds.end() || peer == reporter.seconds.end() || ours->second <= 0) {
            continue;
        }
        if (!header) {
            std::printf("\n%-44s %14s %14s %8s %6s\n", "same work, same run (CPU time)", "ours/s", "peer/s",
                        "ratio", "goal");
            header = true;
        }
        const double ratio = peer->second / ours->second;
        std::printf("%-44s %14.0f %14.0f %8.2f %6s%s\n", pair.label.c_str(), 1.0 / ours->second,
                    1.0 / peer->second, ratio,
                    pair.goal > 0 ? std::to_string(pair.goal).substr(0, 4).c_str() : "-",
                    pair.goal > 0 && ratio < pair.goal ? "  (below)" : "");
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace benchutil

#endif
