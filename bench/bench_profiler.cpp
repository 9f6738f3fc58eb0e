// The cost of one CPU measurement's start and stop, on a calibrated board.
#include <benchmark/benchmark.h>

#include "netlib_vxworks.h"
#include "vxhost.h"

namespace {

int run_benchmarks(_Vx_usr_arg_t argc, _Vx_usr_arg_t argv, _Vx_usr_arg_t, _Vx_usr_arg_t,
                   _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                   _Vx_usr_arg_t) {
    int n = static_cast<int>(argc);
    benchmark::Initialize(&n, reinterpret_cast<char **>(argv));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

void BM_CpuProfileStartStop(benchmark::State &state) {
    for (auto _ : state) {
        CpuProfileStart();
        benchmark::DoNotOptimize(CpuProfileStop());
    }
}
BENCHMARK(BM_CpuProfileStartStop);

void BM_TimeStampGet(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(TimeStampGet());
}
BENCHMARK(BM_TimeStampGet);

}  // namespace

int main(int argc, char **argv) {
    if (kernelInit(-1) != OK) return 1;
    // Measured in a task of the board, with the idle task calibrated beside it.
    int tid = taskSpawn("tBench", 100, VX_TASK_WAITABLE, 1 << 20,
                        [](_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                           _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                           _Vx_usr_arg_t, _Vx_usr_arg_t) { return static_cast<int>(CpuProfileInit()); },
                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    int status = 1;
    if (tid == ERROR || taskWait(tid, &status) != OK || status != OK) return 1;
    tid = taskSpawn("tBench", 100, VX_TASK_WAITABLE, 1 << 20, run_benchmarks, argc,
                    reinterpret_cast<_Vx_usr_arg_t>(argv), 0, 0, 0, 0, 0, 0, 0, 0);
    if (tid == ERROR || taskWait(tid, &status) != OK) return 1;
    return status;
}
