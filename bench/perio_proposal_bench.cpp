// The proposal of a full exam read against five earlier exams of its chart,
// against the floor of one pass over the exam's 192 sites summing their values.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "model/perio.h"
#include "model/perio_proposal.h"

namespace quorvel {
namespace {

using bench::Row;
using bench::Samples;
using bench::Target;
using perio::Exam;
using perio::Inputs;

constexpr double PROPOSAL_TARGET_MS = 1;

// Every tooth present and every site probed with a margin, the values spread
// so that every step has sites to weigh: pockets to 8 mm, loss at most teeth,
// bleeding at a third of the sites, furcations and mobility here and there.
Exam full_exam(const std::string& taken_at, int worse) {
    Exam exam;
    exam.taken_at = taken_at;
    int n = 0;
    for (const int fdi : perio::TOOTH_CODES) {
        perio::Tooth& tooth = exam.tooth(fdi);
        tooth.mobility = fdi % 7 == 0 ? 2 : 0;
        for (const perio::Entrance entrance : perio::furcation_entrances(fdi))
            tooth.furcation[static_cast<std::size_t>(entrance)] = (fdi + worse) % 3;
        for (perio::SiteValues& site : tooth.sites) {
            site.pd = 1 + (n * 7 + worse) % 8;
            site.rec = -2 + (n * 5 + worse) % 5;
            site.bop = n % 3 == 0;
            site.plq = n % 4 == 0;
            ++n;
        }
    }
    return exam;
}

void BM_ProposalOfAFullExam(benchmark::State& state) {
    const Exam exam = full_exam("2026-06-01 10:00:00", 2);
    Inputs inputs;
    inputs.age = 52;
    inputs.bone_loss_pct = 40;
    inputs.smoking = perio::Smoking::under_10;
    inputs.diabetes = true;
    inputs.hba1c = 6.5;
    std::vector<std::pair<Exam, Inputs>> earlier;
    for (const char* taken_at :
         {"2025-06-01 10:00:00", "2023-06-01 10:00:00", "2021-05-01 10:00:00",
          "2018-06-01 10:00:00", "2016-06-01 10:00:00"})
        earlier.emplace_back(full_exam(taken_at, 0), inputs);

    Samples samples;
    for (auto _ : state) {
        long sum = 0;
        samples.floor.push_back(bench::time_ms([&] {
            for (const perio::Tooth& tooth : exam.teeth)
                for (const perio::SiteValues& site : tooth.sites)
                    sum += *site.pd + *site.rec + site.bop;
            benchmark::DoNotOptimize(sum);
        }));
        perio::Proposal proposal;
        const double ms = bench::time_ms([&] { proposal = perio::propose(exam, inputs, earlier); });
        samples.subject.push_back(ms);
        state.SetIterationTime(ms / 1000);
        if (proposal.case_text != perio::CASE_PERIODONTITIS || !proposal.grade) {
            state.SkipWithError("the full exam was not proposed as periodontitis");
            return;
        }
        benchmark::DoNotOptimize(proposal);
    }
    bench::report(
        state, Row{"Periodontal proposal, full exam and 5 earlier", bench::median(samples.subject),
                   bench::median(samples.floor), "ms", Target::at_most, PROPOSAL_TARGET_MS});
}
BENCHMARK(BM_ProposalOfAFullExam)->UseManualTime()->Iterations(bench::iterations(5000));

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
